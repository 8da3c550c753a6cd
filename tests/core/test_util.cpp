// Environment readers, file utilities, UTF-8 helpers and the error conversion table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <unistd.h>

#include "core/util/env.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/grow_array.h"
#include "core/util/utf8.h"

namespace fs = std::filesystem;
using namespace quelvarn;

namespace {

// Unsets the variable when the guard leaves scope, so each test ends with it absent whatever it
// set. set always overwrites, since the third setenv argument is 1. name is held as a raw pointer
// and must outlive the guard; every use here passes a string literal.
struct EnvGuard {
    explicit EnvGuard(const char* n) : name(n) {}
    ~EnvGuard() { ::unsetenv(name); }
    void set(const std::string& v) const { ::setenv(name, v.c_str(), 1); }
    const char* name;
};

// mkdtemp replaces the six X characters in place and creates a directory with a fresh, unique
// name. The tests remove it with remove_all when they finish.
std::string temp_dir() {
    char tmpl[] = "/tmp/qv-util-XXXXXX";
    return ::mkdtemp(tmpl);
}

}  // namespace

// A variable that is unset falls back to the default, as the first two checks show with both
// defaults. A set value has surrounding whitespace trimmed, including the Unicode spaces in one
// row. It is then compared without regard to case: 1, yes, on and true are true, and every other
// text, the empty one too, is false. Only a value that is not UTF-8 returns the default.
TEST(EnvReaders, Booleans) {
    EnvGuard g("QUELVARN_ENABLE_WAND");
    EXPECT_FALSE(env_bool(g.name, false));
    EXPECT_TRUE(env_bool(g.name, true)) << "unset gives the default";
    struct Case {
        const char* value;
        bool expected;
    };
    for (const Case& c : {Case{" TRUE ", true}, Case{"1", true}, Case{"yes", true}, Case{"On", true},
                          Case{"\u00a0true\u3000", true}, Case{"y", false}, Case{"2", false}, Case{"enabled", false},
                          Case{"", false}, Case{"0", false}, Case{"off", false}}) {
        g.set(c.value);
        // The default is true here, so every row that expects false proves a parsed false rather
        // than a fallback.
        EXPECT_EQ(env_bool(g.name, true), c.expected) << "'" << c.value << "'";
    }
    g.set("\xff");
    EXPECT_TRUE(env_bool(g.name, true)) << "non-UTF-8 gives the default";
}

// An optional plus sign, decimal digits and surrounding whitespace are accepted, up to and
// including UINT64_MAX. A minus sign, an exponent, a suffix, a bare plus, an empty value, an inner
// space, or any value past UINT64_MAX gives the default 1000. env_usize is held to the same table,
// so its UINT64_MAX row passes only where size_t holds 64 bits.
TEST(EnvReaders, Unsigned) {
    EnvGuard g("QUELVARN_VACUUM_DRAIN_MS");
    struct Case {
        const char* value;
        uint64_t expected;
    };
    for (const Case& c : {Case{"+250", 250}, Case{" 42\t", 42}, Case{"18446744073709551615", UINT64_MAX},
                          Case{"-1", 1000}, Case{"1e3", 1000}, Case{"250ms", 1000}, Case{"18446744073709551616", 1000},
                          Case{"99999999999999999999", 1000}, Case{"+", 1000}, Case{"", 1000}, Case{"1 2", 1000}}) {
        g.set(c.value);
        EXPECT_EQ(env_u64(g.name, 1000), c.expected) << "'" << c.value << "'";
        EXPECT_EQ(env_usize(g.name, 1000), c.expected) << "'" << c.value << "'";
    }
}

// Signs, a leading or trailing point and exponents parse. Overflow such as 1e400, and the infinity
// spellings in any case, give an infinity rather than the default. Hex, a dangling exponent, a
// lone point, an empty value and a second point fall back to 1.5.
TEST(EnvReaders, Floats) {
    EnvGuard g("QUELVARN_CAPACITY_GROWTH");
    struct Case {
        const char* value;
        double expected;
    };
    for (const Case& c : {Case{"2", 2.0}, Case{"-0.5", -0.5}, Case{"+1.25e1", 12.5}, Case{".5", 0.5}, Case{"5.", 5.0},
                          Case{"1e400", HUGE_VAL}, Case{"-Infinity", -HUGE_VAL}, Case{"INF", HUGE_VAL},
                          Case{"abc", 1.5}, Case{"0x10", 1.5}, Case{"1e", 1.5}, Case{".", 1.5}, Case{"", 1.5},
                          Case{"1.5.2", 1.5}}) {
        g.set(c.value);
        EXPECT_EQ(env_f64(g.name, 1.5), c.expected) << "'" << c.value << "'";
    }
    // NaN is unequal even to itself, so it cannot be a table row; isnan shows that "nan" parses
    // instead of falling back to 1.5.
    g.set("nan");
    EXPECT_TRUE(std::isnan(env_f64(g.name, 1.5)));
}

TEST(EnvReaders, EmptyBooleanIsFalseEvenWhenTheDefaultIsTrue) {
    EnvGuard g("QUELVARN_ALLOW_INTEGRITY_REPAIR");
    // The variable is set to empty, not unset: an empty value counts as a parsed false, while only
    // an unset variable yields the default.
    g.set("");
    EXPECT_FALSE(env_bool(g.name, true));
}

TEST(FileUtils, AtomicWriteUsesTheTemporaryNameAndLeavesNoneBehind) {
    const std::string dir = temp_dir();
    // The last extension is swapped for .tmp, and .tmp is appended when there is none. A leading
    // dot does not start an extension, so .proc_lock keeps its whole name. vacuum.intent.v2 loses
    // only .v2.
    EXPECT_EQ(temp_path_for(dir + "/vacuum.journal"), dir + "/vacuum.tmp");
    EXPECT_EQ(temp_path_for(dir + "/vacuum.intent.v2"), dir + "/vacuum.intent.tmp");
    EXPECT_EQ(temp_path_for(dir + "/.proc_lock"), dir + "/.proc_lock.tmp");
    EXPECT_EQ(temp_path_for(dir + "/store.id"), dir + "/store.tmp");
    EXPECT_EQ(temp_path_for(dir + "/noext"), dir + "/noext.tmp");

    // After two writes, the target holds exactly the second content, and no file under the
    // temporary name is left behind.
    ASSERT_TRUE(atomic_write_bytes(dir + "/vacuum.journal", "first").is_ok());
    ASSERT_TRUE(atomic_write_bytes(dir + "/vacuum.journal", "second version").is_ok());
    std::ifstream f(dir + "/vacuum.journal");
    std::string content((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(content, "second version");
    EXPECT_FALSE(fs::exists(dir + "/vacuum.tmp"));

    // With a missing parent directory the write fails with NotFound, and the message takes the
    // "<system text> (os error N)" form checked in the Errors test.
    Status missing_dir = atomic_write_bytes(dir + "/no/such/file.bin", "x");
    ASSERT_FALSE(missing_dir.is_ok());
    EXPECT_EQ(missing_dir.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing_dir.error().message(), "No such file or directory (os error 2)");
    fs::remove_all(dir);
}

TEST(FileUtils, SyncParentAndFileLength) {
    const std::string dir = temp_dir();
    // Syncing the parent works for an absolute path and for a bare name with no directory part. It
    // fails only when the parent directory does not exist.
    EXPECT_TRUE(sync_parent_dir(dir + "/anything").is_ok());
    EXPECT_TRUE(sync_parent_dir("relative-name").is_ok());
    EXPECT_FALSE(sync_parent_dir(dir + "/missing/x").is_ok());
    // A missing file reports length 0 rather than an error.
    EXPECT_EQ(file_len_at(dir + "/missing").value(), 0u);
    {
        std::ofstream(dir + "/five") << "12345";
    }
    EXPECT_EQ(file_len_at(dir + "/five").value(), 5u);
    // A path that passes through a regular file fails with ENOTDIR, and at the boundary that kind
    // maps to NotADirectoryError.
    auto not_dir = file_len_at(dir + "/five/x");
    ASSERT_FALSE(not_dir.is_ok());
    EXPECT_EQ(not_dir.error().message(), "Not a directory (os error 20)");
    EXPECT_EQ(exception_for_kind(not_dir.error().kind()), PyExc::NotADirectoryError);
    fs::remove_all(dir);
}

// The failpoint fires only when the variable, trimmed and compared without case, equals the stage
// passed in. The message uses that stage name as passed, not the variable's spelling. An unset
// variable or another stage returns ok.
TEST(FileUtils, PersistFailpointMatchesTrimmedStageIgnoringCase) {
    EnvGuard g("QUELVARN_PERSIST_FAIL_STAGE");
    EXPECT_TRUE(maybe_persist_fail("after_snapshot_write").is_ok());
    g.set("  After_Snapshot_WRITE ");
    Status st = maybe_persist_fail("after_snapshot_write");
    ASSERT_FALSE(st.is_ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(st.error().message(), "Injected persist failpoint at after_snapshot_write");
    EXPECT_TRUE(maybe_persist_fail("before_rename").is_ok());
}

TEST(FileUtils, MlockBudgetIsHalfOfTotalMemory) {
    // The budget is half of MemTotal, turned from kB into bytes: 16000000 × 1024 / 2 = 8192000000.
    EXPECT_EQ(mlock_budget_from_meminfo(std::string("MemTotal:       16000000 kB\nMemFree: 1 kB\n")),
              16000000ULL * 1024 / 2);
    // With no meminfo text, or with no MemTotal line, the budget falls back to 1073741824 bytes.
    EXPECT_EQ(mlock_budget_from_meminfo(std::nullopt), 1073741824u);
    EXPECT_EQ(mlock_budget_from_meminfo(std::string("MemFree: 5 kB\n")), 1073741824u);
    // A line whose field does not parse is passed over in favour of a later good one.
    EXPECT_EQ(mlock_budget_from_meminfo(std::string("MemTotal: lots kB\nMemTotal: 2048 kB\n")), 1024u * 1024);
    // 18014398509481984 kB times 1024 is 2^64 and overflows 64 bits. The product saturates at
    // UINT64_MAX before halving, which gives UINT64_MAX / 2.
    EXPECT_EQ(mlock_budget_from_meminfo(std::string("MemTotal: 18014398509481984 kB\n")), UINT64_MAX / 2);
    // This reads the real system, so only a positive result is checked.
    EXPECT_GT(default_mlock_budget_bytes(), 0u);
}

// Each errno maps to an ErrorKind and to a Python exception class for the boundary. The message is
// the system text plus "(os error N)", and the errno is kept. ENOSPC has no kind of its own and
// falls to Other and OSError.
TEST(Errors, OsErrorsCarryTheSystemTextAndTheirKind) {
    struct Case {
        int err;
        ErrorKind kind;
        PyExc exc;
        const char* text;
    };
    for (const Case& c : {Case{ENOENT, ErrorKind::NotFound, PyExc::FileNotFoundError, "No such file or directory (os error 2)"},
                          Case{EACCES, ErrorKind::PermissionDenied, PyExc::PermissionError, "Permission denied (os error 13)"},
                          Case{EEXIST, ErrorKind::AlreadyExists, PyExc::FileExistsError, "File exists (os error 17)"},
                          Case{EAGAIN, ErrorKind::WouldBlock, PyExc::BlockingIOError, "Resource temporarily unavailable (os error 11)"},
                          Case{ETIMEDOUT, ErrorKind::TimedOut, PyExc::TimeoutError, "Connection timed out (os error 110)"},
                          Case{EINTR, ErrorKind::Interrupted, PyExc::InterruptedError, "Interrupted system call (os error 4)"},
                          Case{EPIPE, ErrorKind::BrokenPipe, PyExc::BrokenPipeError, "Broken pipe (os error 32)"},
                          Case{ENOSPC, ErrorKind::Other, PyExc::OSError, "No space left on device (os error 28)"}}) {
        Error e = Error::os(c.err);
        EXPECT_EQ(e.kind(), c.kind) << c.text;
        EXPECT_EQ(e.boundary_class(), c.exc) << c.text;
        EXPECT_EQ(e.message(), c.text);
        EXPECT_EQ(e.os_errno(), c.err);
    }
    EXPECT_EQ(Error::python(PyExc::ValueError, "bad").boundary_class(), PyExc::ValueError);
    // A python error keeps the class it was given. An io error whose kind has no mapping, such as
    // InvalidData, surfaces as OSError.
    EXPECT_EQ(Error::io(ErrorKind::InvalidData, "x").boundary_class(), PyExc::OSError);
}

// R holds the UTF-8 bytes of the replacement character. A truncated sequence that began well
// collapses into one R. Bytes that can never form part of a valid character give one R each, which
// is why some rows expect several.
TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
    struct Case {
        std::string in, out;
    };
    const std::string R = "\xEF\xBF\xBD";
    for (const Case& c : {Case{"plain", "plain"}, Case{"\xc3\xa9", "\xc3\xa9"}, Case{"\xff", R},
                          Case{"a\xe2\x82", "a" + R}, Case{"\xe2\x82(", R + "("}, Case{"\xc0\xaf", R + R},
                          Case{"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, Case{"\xf4\x90\x80\x80", R + R + R + R},
                          Case{"\xed\xa0\x80", R + R + R}}) {
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        // A string counts as valid exactly when lossy decoding leaves it unchanged.
        EXPECT_EQ(utf8_valid(c.in), c.in == c.out);
    }
}

TEST(Utf8, AsciiRunsAreSkippedAWordAtATimeWithoutMissingAByteAnywhere) {
    // Every position in and around the 8-byte words, with a valid, an invalid and a truncated
    // sequence there; ASCII on both sides.
    for (size_t at = 0; at <= 20; ++at) {
        for (const auto& [seq, valid] : {std::pair<std::string, bool>{"\xc3\xa9", true}, {"\xff", false},
                                         {"\xe2\x82", false}}) {
            // The string is 20 bytes plus the sequence. Its first non-ASCII byte sits at offset
            // at, and ASCII follows to the end, so ascii_prefix must equal at.
            const std::string s = std::string(at, 'a') + seq + std::string(20 - at, 'b');
            EXPECT_EQ(ascii_prefix(s), at) << at;
            EXPECT_FALSE(all_ascii(s));
            EXPECT_EQ(utf8_valid(s), valid) << at << " " << valid;
        }
        // Pure ASCII of every length from 0 to 20, the empty string included.
        const std::string plain(at, 'x');
        EXPECT_EQ(ascii_prefix(plain), at);
        EXPECT_TRUE(all_ascii(plain));
        EXPECT_TRUE(utf8_valid(plain));
    }
}

// A view taken before a change must still read what it showed. This holds whether the array
// appends in place or reallocates, rewrites a slot the view shows, shrinks, is reassigned or is
// cleared.
TEST(GrowArray, ViewsKeepWhatTheyShowedWhateverTheArrayDoesNext) {
    using A = GrowArray<uint32_t>;
    struct Case {
        const char* name;
        std::function<void(A&)> change;
        std::vector<uint32_t> after;
    };
    const std::vector<Case> cases = {
        {"appends within the capacity", [](A& a) { a.push_back(6); }, {0, 1, 2, 3, 4, 5, 6}},
        {"appends past the capacity",
         [](A& a) {
             // The array grows to 40 elements and then to 41, far past the reserved room, so its
             // storage moves. after is left empty, so the content check is skipped.
             for (uint32_t i = 6; i < 40; ++i) a.push_back(i);
             a.resize(41, 9);
         },
         {}},
        {"a rewrite of a shown slot", [](A& a) { a.set(3, 99); }, {0, 1, 2, 99, 4, 5}},
        {"truncation, then appends", [](A& a) {
             // pop_back drops 5, resize(3) keeps 0, 1 and 2, and then 7 and two 8s follow: {0, 1,
             // 2, 7, 8}. All of these writes land on slots the views showed.
             a.pop_back();
             a.resize(3);
             a.push_back(7);
             a.resize(5, 8);
         },
         {0, 1, 2, 7, 8}},
        {"assignment", [](A& a) { a = std::vector<uint32_t>{4, 4}; }, {4, 4}},
        {"clear, then appends", [](A& a) {
             a.clear();
             a.push_back(1);
         },
         {1}},
    };
    for (const Case& c : cases) {
        A a;
        // The capacity is at least 8, so with six elements the first case's single append stays
        // within it.
        a.reserve(8);
        for (uint32_t i = 0; i < 6; ++i) a.push_back(i);
        const ArrayView<uint32_t> tail = a.view(2, 6);
        const ArrayView<uint32_t> whole = a.view(0, 100);  // clamped to the size
        c.change(a);
        EXPECT_EQ(tail.to_vector(), (std::vector<uint32_t>{2, 3, 4, 5})) << c.name;
        EXPECT_EQ(whole.to_vector(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5})) << c.name;
        // Cases whose after is empty skip the content check.
        if (!c.after.empty()) EXPECT_EQ(a.to_vector(), c.after) << c.name;
    }
}

// A view points straight at the array's storage. In the previous test, writing a slot under a live
// view left the view's values intact. Here no view is left, so set writes in place and the buffer
// address never changes.
TEST(GrowArray, ShareStorageOnlyWhereNothingCanOverwriteIt) {
    GrowArray<uint64_t> a;
    a.reserve(16);
    for (uint64_t i = 0; i < 4; ++i) a.push_back(i);
    const uint64_t* storage = a.begin();
    {
        const ArrayView<uint64_t> v = a.view(0, 4);
        EXPECT_EQ(v.begin(), storage) << "a view is not a copy";
        a.push_back(4);
        // The append only touches slots past the view's range, so the storage need not move.
        EXPECT_EQ(a.begin(), storage) << "appending past every view stays in place";
    }
    a.set(0, 10);  // the view is gone: nothing to copy for
    EXPECT_EQ(a.begin(), storage);

    // A copy appends into storage of its own, so neither overwrites the other's slots.
    GrowArray<uint64_t> b = a;
    // A copy gets distinct storage at once, so later appends to either array land in their own
    // buffers.
    EXPECT_NE(b.begin(), a.begin());
    a.push_back(5);
    b.push_back(6);
    EXPECT_EQ(a.to_vector(), (std::vector<uint64_t>{10, 1, 2, 3, 4, 5}));
    EXPECT_EQ(b.to_vector(), (std::vector<uint64_t>{10, 1, 2, 3, 4, 6}));
    // A move hands over the original buffer, the same address captured before any change.
    GrowArray<uint64_t> c = std::move(a);
    EXPECT_EQ(c.begin(), storage);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from array is empty
}
