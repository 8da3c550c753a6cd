// The snapshot against the data files' lengths: slots a snapshot needs, sizing of the offsets
// tables, clamping of the side blobs' ends, and the refusals of validation at their edges.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/persist/storage_check.h"

namespace fs = std::filesystem;
using namespace quelvarn;

namespace {

class StorageCheck : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-storage-check-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        ::unsetenv("QUELVARN_MAX_OFFSET_SLOTS");
    }
    void sized(const char* name, uint64_t len) {
        std::ofstream(path(name), std::ios::binary | std::ios::app).close();
        fs::resize_file(path(name), len);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    uint64_t len(const char* name) const { return fs::file_size(path(name)); }

    std::string dir_;
};

// A snapshot of `n` documents laid out back to back in docs.bin, 8 bytes each.
SnapshotData docs_snapshot(uint32_t n) {
    SnapshotData s;
    for (uint32_t i = 0; i < n; ++i) {
        s.doc_offsets.push_back(uint64_t{i} * 8);
        s.valid.add(i);
        s.ext_to_int[1000 + i] = i;
    }
    s.docs_end = uint64_t{n} * 8;
    return s;
}

}  // namespace

TEST_F(StorageCheck, RequiredSlotsTakeTheLargestOfIdsMappedIdsAndOffsets) {
    SnapshotData s;
    EXPECT_EQ(snapshot_required_slots(s), 0u);
    s.doc_offsets = {0, 1, 2};
    EXPECT_EQ(snapshot_required_slots(s), 3u);
    s.deleted.add(9);
    EXPECT_EQ(snapshot_required_slots(s), 10u);
    s.ext_to_int[5] = 20;
    EXPECT_EQ(snapshot_required_slots(s), 21u);
    s.valid.add(150000);
    EXPECT_EQ(snapshot_required_slots(s), 150001u);
}

TEST_F(StorageCheck, SanitationCreatesSizesAndThenLeavesTablesAlone) {
    ASSERT_TRUE(sanitize_storage_files(dir_, nullptr).is_ok());
    for (const char* name : kStorageFileNames) ASSERT_TRUE(fs::exists(path(name))) << name;
    EXPECT_EQ(len("ids_offsets.bin"), 800000u);
    EXPECT_EQ(len("meta_offsets.bin"), 800000u);
    EXPECT_EQ(len("docs.bin"), 0u);

    // A torn last slot alone does not make the tables differ.
    sized("ids_offsets.bin", 800003);
    const auto before = fs::last_write_time(path("titles_offsets.bin"));
    ASSERT_TRUE(sanitize_storage_files(dir_, nullptr).is_ok());
    EXPECT_EQ(len("ids_offsets.bin"), 800003u);
    EXPECT_EQ(fs::last_write_time(path("titles_offsets.bin")), before);

    // A snapshot naming id 150,000 grows all three tables to hold it.
    SnapshotData s;
    s.valid.add(150000);
    ASSERT_TRUE(sanitize_storage_files(dir_, &s).is_ok());
    for (const char* name : {"ids_offsets.bin", "titles_offsets.bin", "meta_offsets.bin"}) {
        EXPECT_EQ(len(name), 150001u * 8) << name;
    }
}

TEST_F(StorageCheck, SanitationRefusesSlotCountsOverTheLimit) {
    ::setenv("QUELVARN_MAX_OFFSET_SLOTS", "50000", 1);
    auto st = sanitize_storage_files(dir_, nullptr);
    ASSERT_FALSE(st.is_ok());
    EXPECT_EQ(st.error().message(), "required offset capacity 100000 exceeds sane limit 50000");

    // Tables that already imply more slots than allowed, with no snapshot to vouch for them.
    ::setenv("QUELVARN_MAX_OFFSET_SLOTS", "200000", 1);
    for (const char* name : {"ids_offsets.bin", "titles_offsets.bin", "meta_offsets.bin"}) sized(name, 300000 * 8);
    st = sanitize_storage_files(dir_, nullptr);
    ASSERT_FALSE(st.is_ok());
    EXPECT_EQ(st.error().message(), "offset files imply 300000 slots without a usable snapshot, exceeding sane limit 200000");
}

TEST_F(StorageCheck, ClampingLowersOnlyTheSideBlobsThatAreShort) {
    sized("ids.bin", 100);
    sized("titles.bin", 4000);
    sized("metadata.bin", 9000);
    SnapshotData s;
    s.ids_end = 100;
    s.titles_end = 5000;
    s.meta_end = 9000;
    s.docs_end = 1u << 20;  // never clamped: a short docs.bin is a validation failure
    auto r = clamp_snapshot_file_lengths(s, dir_);
    ASSERT_TRUE(r.is_ok());
    ASSERT_TRUE(r.value().has_value());
    EXPECT_EQ(*r.value(), "titles.bin 5000->4000");
    EXPECT_EQ(s.titles_end, 4000u);
    EXPECT_EQ(s.docs_end, 1u << 20);
    EXPECT_FALSE(clamp_snapshot_file_lengths(s, dir_).value().has_value());
}

TEST_F(StorageCheck, ValidationRefusesWhatPointsOutsideTheFiles) {
    ASSERT_TRUE(sanitize_storage_files(dir_, nullptr).is_ok());
    sized("docs.bin", 80);
    const auto refusal = [&](const SnapshotData& s) -> std::string {
        auto st = validate_snapshot_against_storage(s, dir_);
        return st.is_ok() ? "" : st.error().message();
    };
    EXPECT_EQ(refusal(docs_snapshot(10)), "");

    SnapshotData s = docs_snapshot(10);
    s.docs_end = 81;
    EXPECT_EQ(refusal(s), "snapshot next_doc_offset 81 exceeds docs.bin length 80");

    s = docs_snapshot(10);
    s.deleted.add(10);
    EXPECT_EQ(refusal(s), "snapshot references internal ids outside doc_offsets");

    s = docs_snapshot(10);
    s.ext_to_int[7] = 12;
    EXPECT_EQ(refusal(s), "snapshot ext_to_int references internal ids outside doc_offsets");

    // A record header of 4 bytes must fit: docs_end - 4 is the last offset that does.
    s = docs_snapshot(10);
    s.doc_offsets.back() = 76;
    EXPECT_EQ(refusal(s), "");
    s.doc_offsets.back() = 77;
    EXPECT_EQ(refusal(s), "snapshot doc_offsets contain values outside docs.bin");
    s.doc_offsets.back() = UINT64_MAX - 1;  // the sum saturates instead of wrapping
    EXPECT_EQ(refusal(s), "snapshot doc_offsets contain values outside docs.bin");

    s = docs_snapshot(10);
    s.valid.add(200000);
    s.doc_offsets.resize(200001, 0);
    EXPECT_EQ(refusal(s), "snapshot requires 200001 offset slots but storage only has 100000");
}
