// The vacuum journal's exact text, what its reader accepts, and the fault-injection names.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "core/vacuum/journal.h"

using namespace quelvarn;

// The encoder writes the members in a fixed order with no spaces. Enum values go out by name and
// numbers as plain integers. Decoding the text gives back the same stage and desired capacity.
TEST(VacuumJournal, WritesTheCompactFormAndReadsItBack) {
    VacuumJournal j{VacuumMode::Rewrite, VacuumStage::ReplacingFiles, 1765300000000, 1000000, 5123};
    const std::string text = encode_vacuum_journal(j);
    EXPECT_EQ(text,
              "{\"mode\":\"Rewrite\",\"stage\":\"ReplacingFiles\",\"created_at_epoch_ms\":1765300000000,"
              "\"original_capacity\":1000000,\"desired_capacity\":5123}");
    auto back = decode_vacuum_journal(text);
    ASSERT_TRUE(back.is_ok());
    EXPECT_EQ(back.value().stage, VacuumStage::ReplacingFiles);
    EXPECT_EQ(back.value().desired_capacity, 5123u);
}

// The reader refuses missing members, an unknown stage name, a negative timestamp and text after
// the closing brace. Members in another order, and unknown members, even with array values, are
// accepted.
TEST(VacuumJournal, ReaderRefusesIncompleteOrUnknownAndSkipsExtraMembers) {
    const auto refused = [](const char* text) { return !decode_vacuum_journal(text).is_ok(); };
    EXPECT_TRUE(refused("{\"stage\":\"Preparing\"}"));
    EXPECT_TRUE(refused("{\"mode\":\"Rewrite\",\"stage\":\"Folding\",\"created_at_epoch_ms\":1,"
                        "\"original_capacity\":1,\"desired_capacity\":1}"));
    EXPECT_TRUE(refused("{\"mode\":\"Rewrite\",\"stage\":\"Preparing\",\"created_at_epoch_ms\":-1,"
                        "\"original_capacity\":1,\"desired_capacity\":1}"));
    EXPECT_TRUE(refused("{\"mode\":\"Rewrite\"} trailing"));
    EXPECT_FALSE(refused("{\"desired_capacity\":1,\"extra\":[1,2],\"mode\":\"InPlace\",\"stage\":\"WalReset\","
                         "\"created_at_epoch_ms\":0,\"original_capacity\":7}"));
}

// The variable is trimmed and compared without case against each stage's failpoint name, which is
// not the enum name: CommitIntentWritten answers to post-intent-write. The loop casts every
// integer from 0 through WalReset and checks that "nowhere" matches none of them.
TEST(VacuumJournal, FaultInjectionMatchesTheStageNameOnly) {
    ::setenv("QUELVARN_VACUUM_FAIL_STAGE", "  Post-Intent-Write ", 1);
    EXPECT_TRUE(maybe_vacuum_fail(VacuumStage::SlotsCompacted).is_ok());
    auto st = maybe_vacuum_fail(VacuumStage::CommitIntentWritten);
    ASSERT_FALSE(st.is_ok());
    EXPECT_EQ(st.error().message(), "Injected vacuum failpoint at post-intent-write");
    ::setenv("QUELVARN_VACUUM_FAIL_STAGE", "nowhere", 1);
    for (int s = 0; s <= static_cast<int>(VacuumStage::WalReset); ++s) {
        EXPECT_TRUE(maybe_vacuum_fail(static_cast<VacuumStage>(s)).is_ok());
    }
    ::unsetenv("QUELVARN_VACUUM_FAIL_STAGE");
}
