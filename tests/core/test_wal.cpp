// Write-ahead log: record bytes, payload decoding, the buffered writer's rollback and reset,
// the sync policy and the background sync thread.
//
// Failing writes come from the real kernel: RLIMIT_FSIZE makes writes past a byte limit of a
// regular file fail half-way (a short write, then EFBIG), and /dev/full fails every write.
#include <gtest/gtest.h>

#include "forked_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/util/bytes.h"
#include "core/wal/wal_flusher.h"
#include "core/wal/wal_record.h"
#include "core/wal/wal_writer.h"

namespace fs = std::filesystem;
using namespace quelvarn;
using quelvarn::testing_support::ForkedChild;
using namespace std::chrono_literals;

namespace {

// Each value is cast to char, so values above 127 keep their bit pattern in the string.
std::string bytes_of(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A file that does not exist counts as size 0; the rollback and reset checks compare against that.
uint64_t file_size(const std::string& path) { return fs::exists(path) ? fs::file_size(path) : 0; }

// Encodes a whole record, header and payload, for comparison with the file's bytes.
std::string must_encode_record(const WalEntry& e) {
    auto r = encode_wal_record(wal_entry_ref(e));
    EXPECT_TRUE(r.is_ok()) << r.error().message();
    return r.take_value();
}

// Splits a log into its entries, checking every header; fails the test on anything else.
std::vector<WalEntry> entries_in(const std::string& log) {
    std::vector<WalEntry> out;
    ByteReader in(log);
    while (!in.at_end()) {
        std::string_view magic, payload;
        uint32_t n = 0, crc = 0;
        // Each record is a 4-byte magic, a u32 payload length, a u32 CRC of the payload, then the
        // payload. Any mismatch stops the split and reports the offset it reached.
        if (!in.get_bytes(4, magic) || magic != kWalRecordMagic || !in.get_u32(n) || !in.get_u32(crc) ||
            !in.get_bytes(n, payload) || wal_crc32(payload) != crc) {
            ADD_FAILURE() << "damaged record at byte " << in.position();
            return out;
        }
        auto e = decode_wal_payload(payload);
        if (!e.is_ok()) {
            ADD_FAILURE() << e.error().message();
            return out;
        }
        out.push_back(e.take_value());
    }
    return out;
}

WalEntry del(std::string id) { return WalDelete{std::move(id)}; }

// The content is content_bytes 'x' characters, with no title, "{}" as metadata and no skip list.
// The size lets a test push a record past the buffer's capacity.
WalEntry add_with_content(std::string id, size_t content_bytes) {
    return WalAdd{std::move(id), std::string(content_bytes, 'x'), std::nullopt, "{}", std::nullopt};
}

// Writes to regular files past `limit` bytes fail while this is alive: the write that
// crosses the limit is short, the next one fails with EFBIG.
class FileSizeLimit {
public:
    // The current limits are saved so lift can restore them. SIGXFSZ is ignored so that crossing
    // the limit returns an error instead of killing the process. Only the soft limit changes; the
    // hard limit stays as it was. active_ is false when setrlimit fails, so tests assert active()
    // before relying on the limit.
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit l{limit, saved_.rlim_max};
        active_ = ::setrlimit(RLIMIT_FSIZE, &l) == 0;
    }
    bool active() const { return active_; }
    // lift may be called early. Clearing the flag keeps the destructor from restoring a second
    // time.
    void lift() {
        if (active_) ::setrlimit(RLIMIT_FSIZE, &saved_);
        active_ = false;
    }
    ~FileSizeLimit() {
        // The limit is lifted before the old SIGXFSZ handler comes back, so no write can cross the
        // limit while the signal is live again.
        lift();
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    sighandler_t old_handler_{};
    bool active_ = false;
};

class WalDir : public ::testing::Test {
protected:
    // After a rollback to the end of record "a", the next record lands right behind it.
    void expect_next_append_follows_a(WalWriter& w) {
        // Appends "c" and syncs, then requires the file to hold exactly "a" and then "c". Any torn
        // bytes of the failed record would break the split or add an entry.
        ASSERT_TRUE(write_wal_record(w, del("c")).is_ok());
        ASSERT_TRUE(w.sync_data().is_ok());
        const auto entries = entries_in(read_file(wal_path_));
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_TRUE(entries[0] == del("a"));
        EXPECT_TRUE(entries[1] == del("c"));
    }

    void SetUp() override {
        char tmpl[] = "/tmp/qv-wal-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        wal_path_ = dir_ + "/wal.bin";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // capacity is the writer's in-memory buffer size. It decides whether a record is buffered,
    // forces a flush first, or goes straight to the file.
    WalWriter open_writer(size_t capacity) {
        auto w = open_wal_writer(dir_, capacity);
        EXPECT_TRUE(w.is_ok()) << w.error().message();
        return w.take_value();
    }

    std::string dir_;
    std::string wal_path_;
};

// Polls `done` until it holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
    // The condition is polled every 2 ms.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last check after the deadline still counts a condition that became true during the final
    // sleep.
    return done();
}


WalWriter writer_on_dev_full() {
    // /dev/full accepts the open but fails every write with ENOSPC, so flushes and syncs on this
    // writer fail.
    return WalWriter(UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)), 4096);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Record format

TEST(WalRecord, DeleteRecordBytes) {
    // The delete payload is 13 bytes: a 4-byte case tag, an 8-byte id length and the one-byte id.
    // This matches the 12 + 3 used for "abc" below.
    const std::string payload = bytes_of({0x01, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x61});
    auto p = encode_wal_payload(WalDeleteRef{"a"});
    ASSERT_TRUE(p.is_ok());
    EXPECT_EQ(p.value(), payload);

    const std::string record = must_encode_record(del("a"));
    // The record is the magic "QWR2", a 4-byte length of 13 (0x0D), a 4-byte CRC and the payload:
    // 4 + 4 + 4 + 13 = 25. Later tests count one-byte-id deletes at 25 bytes each.
    EXPECT_EQ(record, "QWR2" + bytes_of({0x0D, 0, 0, 0, 0x8a, 0xda, 0x2c, 0xff}) + payload);
    EXPECT_EQ(record.size(), 25u);
}

// A delete costs 12 bytes plus the id. An add has a 30-byte fixed part plus the id, content and
// metadata bytes. A present title adds 8 plus its bytes, a present skip list adds an 8-byte count,
// and each name adds 8 plus its bytes. For example, "titled" is 30 + 1 + 2 + 2 + 8 + 5 = 48.
// Lengths count UTF-8 bytes, so "é" is 2 and "día" is 4.
TEST(WalRecord, PayloadSizeAndRoundTrip) {
    struct Case {
        const char* name;
        WalEntry entry;
        uint64_t size;
    };
    const std::vector<std::string> skip{"x", "yz"};
    const Case cases[] = {
        {"delete", del("abc"), 12 + 3},
        {"bare add", WalAdd{"a", "bc", std::nullopt, "{}", std::nullopt}, 30 + 1 + 2 + 2},
        {"titled", WalAdd{"a", "bc", "Title", "{}", std::nullopt}, 30 + 1 + 2 + 2 + 8 + 5},
        {"empty title", WalAdd{"a", "bc", "", "{}", std::nullopt}, 30 + 1 + 2 + 2 + 8},
        {"skip list", WalAdd{"a", "bc", std::nullopt, "{}", skip}, 30 + 1 + 2 + 2 + 8 + (8 + 1) + (8 + 2)},
        {"empty skip list", WalAdd{"a", "bc", std::nullopt, "{}", std::vector<std::string>{}}, 30 + 1 + 2 + 2 + 8},
        {"everything, non-ASCII", WalAdd{"é", "día", "ü", R"({"k":1})", skip},
         30 + 2 + 4 + 7 + (8 + 2) + 8 + (8 + 1) + (8 + 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WalEntryRef ref = wal_entry_ref(c.entry);
        EXPECT_EQ(wal_payload_size(ref), c.size);
        auto p = encode_wal_payload(ref);
        ASSERT_TRUE(p.is_ok());
        EXPECT_EQ(p.value().size(), c.size);
        auto back = decode_wal_payload(p.value());
        ASSERT_TRUE(back.is_ok()) << back.error().message();
        EXPECT_TRUE(back.value() == c.entry);
    }
}

TEST(WalRecord, EmptySkipListIsNotAbsent) {
    const WalEntry absent = WalAdd{"a", "b", std::nullopt, "{}", std::nullopt};
    const WalEntry empty = WalAdd{"a", "b", std::nullopt, "{}", std::vector<std::string>{}};
    const std::string pa = encode_wal_payload(wal_entry_ref(absent)).take_value();
    const std::string pe = encode_wal_payload(wal_entry_ref(empty)).take_value();
    // An absent skip list ends the payload with a single zero option byte. An empty list ends it
    // with option byte 1 and an 8-byte zero count.
    EXPECT_EQ(pa.substr(pa.size() - 1), bytes_of({0}));
    EXPECT_EQ(pe.substr(pe.size() - 9), bytes_of({1, 0, 0, 0, 0, 0, 0, 0, 0}));
    auto back = decode_wal_payload(pe);
    ASSERT_TRUE(back.is_ok());
    // The empty list decodes to an engaged, empty vector, not to nullopt.
    const auto& skip = std::get<WalAdd>(back.value()).skip_index;
    ASSERT_TRUE(skip.has_value());
    EXPECT_TRUE(skip->empty());
}

TEST(WalRecord, DecodeRefusesDamagedPayloads) {
    // Layout of the base payload: tag(4) id(8+1) content(8+2) title-opt(1) title(8+1)
    // metadata(8+2) skip-opt(1) count(8) name(8+1).
    const WalEntry base = WalAdd{"i", "cc", "t", "{}", std::vector<std::string>{"n"}};
    const std::string good = encode_wal_payload(wal_entry_ref(base)).take_value();
    ASSERT_TRUE(decode_wal_payload(good).is_ok());
    // title_opt = 4 + 9 + 10 = 23 covers the tag, the id with its length and the content with its
    // length. skip_opt = 23 + 1 + 9 + 10 = 43 adds the title option, the title and the metadata.
    const size_t title_opt = 4 + 9 + 10;
    const size_t skip_opt = title_opt + 1 + 9 + 10;

    // The replacement overwrites bytes in place, so the damaged payload keeps the good one's
    // length.
    auto with = [&](size_t at, std::string replacement) {
        std::string s = good;
        s.replace(at, replacement.size(), replacement);
        return s;
    };
    struct Case {
        const char* name;
        std::string payload;
        const char* message_part;
    };
    // Each damaged payload must fail with InvalidData, and its message must contain the listed
    // fragment. Offset 4 + 9 + 8 = 21 is the first content byte. Huge length or count fields are
    // refused as larger than what remains.
    const Case cases[] = {
        {"trailing byte", good + "x", "trailing"},
        {"unknown tag", with(0, bytes_of({2})), "case tag 2"},
        {"title option byte 2", with(title_opt, bytes_of({2})), "option byte 2"},
        {"skip option byte 255", with(skip_opt, bytes_of({0xff})), "option byte 255"},
        {"content not UTF-8", with(4 + 9 + 8, bytes_of({0xc3, 0x28})), "UTF-8"},
        {"id length past end", with(4, bytes_of({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0})), "remaining"},
        {"huge skip count", with(skip_opt + 1, bytes_of({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})),
         "remaining"},
        {"delete with trailing bytes", encode_wal_payload(WalDeleteRef{"a"}).take_value() + bytes_of({0}),
         "trailing"},
        {"empty", "", "truncated"},
    };
    for (const Case& c : cases) {
        auto r = decode_wal_payload(c.payload);
        ASSERT_FALSE(r.is_ok()) << c.name;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << c.name;
        EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << c.name << ": " << r.error().message();
    }
    // Every strict prefix is a truncation, never a success.
    for (size_t n = 0; n < good.size(); ++n) {
        // Every strict prefix, from the empty one up to one byte short, must fail.
        EXPECT_FALSE(decode_wal_payload(std::string_view(good).substr(0, n)).is_ok()) << "prefix " << n;
    }
}

TEST(WalRecord, EncodeRefusesInvalidUtf8) {
    // Content is checked for UTF-8 when encoding too, not only when decoding.
    auto r = encode_wal_record(WalAddRef{"id", "bad \xff", std::nullopt, "{}", std::nullopt});
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "WAL entry content is not valid UTF-8");
}

// ---------------------------------------------------------------------------------------
// Writer, rollback, reset

TEST_F(WalDir, RecordsReachTheFileAsEncodedWhateverTheBufferHolds) {
    // Records built in the buffer, records that first flush it, records larger than it.
    const std::vector<WalEntry> entries{del("a"), add_with_content("b", 10), add_with_content("c", 100), del("d"),
                                        add_with_content("e", 30), add_with_content("f", 3000), del("g")};
    // Capacities of 40 and 64 bytes are smaller than the larger adds, which forces both the
    // flush-first path and the straight-through path; 1 << 16 buffers everything. After each
    // write, logical_end equals the total encoded length, whether those bytes are in the file yet
    // or still buffered.
    for (const size_t capacity : {40, 64, 1 << 16}) {
        fs::remove(wal_path_);
        WalWriter w = open_writer(capacity);
        std::string expected;
        uint64_t sizes = 0;
        for (const WalEntry& e : entries) {
            auto n = write_wal_record(w, e);
            ASSERT_TRUE(n.is_ok()) << n.error().message();
            sizes += n.value();
            expected += encode_wal_record(wal_entry_ref(e)).take_value();
            EXPECT_EQ(w.logical_end().take_value(), expected.size()) << capacity;
        }
        // A record that cannot be encoded leaves nothing behind.
        EXPECT_FALSE(write_wal_record(w, WalAdd{"bad", "\xff", std::nullopt, "{}", std::nullopt}).is_ok());
        // The sync writes the buffer out, so the file can be compared byte for byte.
        ASSERT_TRUE(w.sync_data().is_ok());
        // The sizes returned by write_wal_record add up to the encoded length, so each write
        // returns its record's size.
        EXPECT_EQ(sizes, expected.size());
        EXPECT_EQ(read_file(wal_path_), expected) << capacity;
    }
}

TEST_F(WalDir, FailedLargeAppendRollsBackToCapturedEnd) {
    WalWriter w = open_writer(64);
    SyncClock clock;
    ASSERT_TRUE(write_wal_record(w, del("a")).is_ok());
    ASSERT_TRUE(w.sync_data().is_ok());
    const uint64_t target = w.logical_end().take_value();
    // The target of 25 is the end of the single delete record "a".
    ASSERT_EQ(target, 25u);

    // The record is larger than the buffer, so it goes straight to the file and is cut off
    // at the limit: a torn record sits on disk.
    Result<uint64_t> appended = uint64_t{0};
    uint64_t torn_len = 0;
    Status rolled;
    {
        // The limit of 40 lets 15 bytes of the big record land after the 25 of "a" before the
        // write is cut short. The rollback runs while the limit still holds; the follow-up append
        // runs after it is lifted.
        FileSizeLimit limit(40);
        ASSERT_TRUE(limit.active());
        appended = write_wal_record(w, add_with_content("big", 200));
        torn_len = file_size(wal_path_);
        rolled = rollback_wal_to(w, target, clock, nullptr);
    }
    ASSERT_FALSE(appended.is_ok());
    EXPECT_EQ(torn_len, 40u);
    ASSERT_TRUE(rolled.is_ok()) << rolled.error().message();
    EXPECT_EQ(file_size(wal_path_), target);
    EXPECT_TRUE(w.buffered().empty());
    EXPECT_EQ(w.logical_end().take_value(), target);

    expect_next_append_follows_a(w);
}

TEST_F(WalDir, RollbackKeepsAcknowledgedBufferedBytes) {
    WalWriter w = open_writer(64);
    auto wal = std::make_shared<WalCell>();
    auto clock = std::make_shared<SyncClock>();
    // The interval is 60000 ms. The target is not registered here; it is passed to the rollback
    // only so the rollback can set pending.
    WalFlushTarget target_cell(60000, wal, clock, std::make_shared<PoisonCell>());

    // "a" is acknowledged but only buffered (a deferred sync).
    ASSERT_TRUE(write_wal_record(w, del("a")).is_ok());
    const uint64_t target = w.logical_end().take_value();
    ASSERT_EQ(file_size(wal_path_), 0u);

    // The next record does not fit, so the buffer is flushed first; the flush stops 10 bytes
    // into "a" and the failed record never reaches the buffer.
    Result<uint64_t> appended = uint64_t{0};
    uint64_t partial_len = 0;
    Status rolled;
    {
        FileSizeLimit limit(10);
        ASSERT_TRUE(limit.active());
        // "b" encodes to 12 + 30 + 1 + 40 + 2 = 85 bytes, more than the 64-byte buffer, so the 25
        // buffered bytes of "a" are flushed first. The limit lets only 10 of them through. The
        // rollback puts the unwritten 25 − 10 = 15 back into the buffer.
        appended = write_wal_record(w, add_with_content("b", 40));
        partial_len = file_size(wal_path_);
        rolled = rollback_wal_to(w, target, *clock, &target_cell);
    }
    ASSERT_FALSE(appended.is_ok());
    EXPECT_EQ(partial_len, 10u);
    ASSERT_TRUE(rolled.is_ok()) << rolled.error().message();
    EXPECT_EQ(w.buffered().size(), 15u) << "the unwritten rest of the acknowledged record";
    EXPECT_EQ(w.logical_end().take_value(), target);
    EXPECT_TRUE(target_cell.pending.load()) << "the flusher must sync what was put back";

    expect_next_append_follows_a(w);
}

TEST_F(WalDir, RollbackReportsAcknowledgedBytesItCannotRecover) {
    WalWriter w = open_writer(1024);
    SyncClock clock;
    // Four synced deletes give 100 bytes, and the buffered "e" brings the end to 125.
    for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(write_wal_record(w, del(id)).is_ok());
    ASSERT_TRUE(w.sync_data().is_ok());
    ASSERT_TRUE(write_wal_record(w, del("e")).is_ok());
    const uint64_t target = w.logical_end().take_value();
    ASSERT_EQ(target, 125u);

    // Someone else shortened the file under us: the acknowledged bytes before the target
    // are gone from disk and are no longer in the buffer either.
    ASSERT_EQ(::truncate(wal_path_.c_str(), 50), 0);
    Status st = rollback_wal_to(w, target, clock, nullptr);
    ASSERT_FALSE(st.is_ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::Other);
    EXPECT_EQ(st.error().message(),
              "WAL rolled back to byte 125 but 50 acknowledged bytes buffered before it could be neither flushed "
              "nor recovered; records inside the sync interval may be lost");
}

TEST_F(WalDir, RollbackOfUnsyncedTailSyncsAndClearsPending) {
    auto wal = std::make_shared<WalCell>();
    auto clock = std::make_shared<SyncClock>();
    WalFlushTarget t(60000, wal, clock, std::make_shared<PoisonCell>());
    // The 16-byte buffer is smaller than a 25-byte record, so each write goes straight to the
    // file. The rollback then truncates "b" off, syncs, clears pending, and moves last forward or
    // leaves it equal.
    WalWriter w = open_writer(16);  // every record goes straight to the file
    ASSERT_TRUE(write_wal_record(w, del("a")).is_ok());
    const uint64_t target = w.logical_end().take_value();
    ASSERT_TRUE(write_wal_record(w, del("b")).is_ok());
    t.pending.store(true);
    const auto before = clock->last;

    ASSERT_TRUE(rollback_wal_to(w, target, *clock, &t).is_ok());
    EXPECT_EQ(file_size(wal_path_), target);
    EXPECT_FALSE(t.pending.load());
    EXPECT_GE(clock->last, before);
}

TEST_F(WalDir, ResetEmptiesTheLogDurably) {
    for (bool with_records : {false, true}) {
        SCOPED_TRACE(with_records ? "with records" : "empty");
        fs::remove(wal_path_);
        auto wal = std::make_shared<WalCell>();
        auto clock = std::make_shared<SyncClock>();
        wal->writer = open_writer(4096);
        WalFlushTarget t(60000, wal, clock, std::make_shared<PoisonCell>());
        if (with_records) {
            ASSERT_TRUE(write_wal_record(wal->writer, del("a")).is_ok());
            // "a" is flushed into the file while "b" stays buffered, so the reset must discard
            // both, on disk and in memory.
            ASSERT_TRUE(wal->writer.flush_buffer().is_ok());
            ASSERT_TRUE(write_wal_record(wal->writer, del("b")).is_ok());
            t.pending.store(true);
        }
        // Moving last back 10 s lets the strictly-greater check show that the reset recorded a
        // fresh sync.
        clock->last -= 10s;
        const auto before = clock->last;

        ASSERT_TRUE(reset_wal_file_with_dir_sync(*wal, dir_, *clock, &t, true).is_ok());
        EXPECT_TRUE(fs::exists(wal_path_));
        EXPECT_EQ(file_size(wal_path_), 0u);
        EXPECT_TRUE(wal->writer.buffered().empty());
        EXPECT_FALSE(t.pending.load());
        EXPECT_GT(clock->last, before);

        ASSERT_TRUE(write_wal_record(wal->writer, del("z")).is_ok());
        ASSERT_TRUE(wal->writer.sync_data().is_ok());
        // The file is reopened or truncated in place, so a single 25-byte delete fills it from
        // offset 0.
        EXPECT_EQ(file_size(wal_path_), 25u) << "appends start at byte 0 again";
    }
}

TEST_F(WalDir, ReadOnlyOpenNeverCreatesTheLog) {
    // The read-only open needs an existing wal.bin or docs.bin. With docs.bin alone it succeeds
    // without creating wal.bin.
    EXPECT_FALSE(open_readonly_wal_writer(dir_, 4096).is_ok()) << "neither wal.bin nor docs.bin";
    std::ofstream(dir_ + "/docs.bin") << "x";
    ASSERT_TRUE(open_readonly_wal_writer(dir_, 4096).is_ok());
    EXPECT_FALSE(fs::exists(wal_path_));
}

// ---------------------------------------------------------------------------------------
// Sync policy and background thread

TEST_F(WalDir, IntervalZeroSyncsBeforeReturning) {
    WalWriter w = open_writer(1 << 20);
    SyncClock clock;
    PoisonCell poison;
    clock.last -= 1s;
    const auto before = clock.last;
    for (const char* id : {"a", "b", "c"}) {
        ASSERT_TRUE(write_wal_record(w, del(id)).is_ok());
        // With interval 0, every call flushes and syncs before returning, so the file size tracks
        // logical_end after each record.
        ASSERT_TRUE(maybe_sync_wal_writer(w, 0, clock, poison, nullptr).is_ok());
        EXPECT_EQ(file_size(wal_path_), w.logical_end().take_value());
        EXPECT_TRUE(w.buffered().empty());
    }
    EXPECT_GT(clock.last, before);
}

TEST_F(WalDir, ForegroundSyncFailurePoisons) {
    WalWriter w = writer_on_dev_full();
    SyncClock clock;
    PoisonCell poison;
    ASSERT_TRUE(write_wal_record(w, del("a")).is_ok());
    // The sync at interval 0 fails with ENOSPC and poisons the cell. The reason is "WAL sync
    // failed: " followed by the error message.
    Status st = maybe_sync_wal_writer(w, 0, clock, poison, nullptr);
    ASSERT_FALSE(st.is_ok());
    EXPECT_EQ(st.error().os_errno(), ENOSPC);
    EXPECT_EQ(poison.reason(), "WAL sync failed: " + st.error().message());
}

TEST_F(WalDir, WriteInsideTheIntervalThatCannotReachTheFileFailsTheCall) {
    WalWriter w = writer_on_dev_full();
    SyncClock clock;
    clock.last = std::chrono::steady_clock::now();
    PoisonCell poison;
    ASSERT_TRUE(write_wal_record(w, del("a")).is_ok());
    // Inside the interval no sync is due, but the buffered record is still written to the file. On
    // /dev/full that write fails and the error is returned without poisoning.
    Status st = maybe_sync_wal_writer(w, 60000, clock, poison, nullptr);
    ASSERT_FALSE(st.is_ok());
    EXPECT_EQ(st.error().os_errno(), ENOSPC);
    // Nothing is unknown yet: the caller rolls the log back to where the call began.
    EXPECT_FALSE(poison.reason().has_value());
}

TEST_F(WalDir, DeferredSyncIsPickedUpByTheFlusherAfterTheInterval) {
    auto wal = std::make_shared<WalCell>();
    wal->writer = open_writer(1 << 20);
    auto clock = std::make_shared<SyncClock>();
    auto poison = std::make_shared<PoisonCell>();
    // The interval is 250 ms. Registering the target starts the background thread, as the next
    // check shows.
    auto t = std::make_shared<WalFlushTarget>(250, wal, clock, poison);
    register_wal_flush_target(t);
    EXPECT_TRUE(wal_flusher_started());

    clock->last = std::chrono::steady_clock::now();
    const auto synced_before = clock->last;
    {
        // The log lock is held across each write and sync call, since the background thread takes
        // the same lock when it flushes.
        std::unique_lock<std::shared_mutex> g(wal->lock);
        for (const char* id : {"a", "b", "c"}) {
            ASSERT_TRUE(write_wal_record(wal->writer, del(id)).is_ok());
            ASSERT_TRUE(maybe_sync_wal_writer(wal->writer, 250, *clock, *poison, t.get()).is_ok());
        }
        EXPECT_TRUE(t->pending.load());
        // In the file, so a killed process loses none of them, but not synced yet.
        EXPECT_EQ(file_size(wal_path_), 75u) << "a write inside the interval leaves records buffered";
        EXPECT_TRUE(wal->writer.buffered().empty());
        // last is read under the clock's lock because the background thread may update it at the
        // same time.
        std::shared_lock<std::shared_mutex> c(clock->lock);
        EXPECT_EQ(clock->last, synced_before) << "a write inside the interval synced";
    }

    // The thread syncs once the interval since last has run out, then clears pending; the file
    // size stays 3 × 25 = 75.
    ASSERT_TRUE(eventually([&] { return !t->pending.load(); }));
    EXPECT_EQ(file_size(wal_path_), 75u);
    {
        std::shared_lock<std::shared_mutex> g(clock->lock);
        EXPECT_GE(clock->last - synced_before, 250ms) << "synced before the interval was over";
    }
    EXPECT_FALSE(poison->reason().has_value());

    // The thread carries its name (the kernel keeps 15 bytes of it).
    bool named = false;
    // Each entry under /proc/self/task is one thread of this process, and comm holds its name.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        if (read_file(task.path().string() + "/comm").starts_with("quelvarn-wal-sy")) named = true;
    }
    EXPECT_TRUE(named);

    // Once the interval has passed, a write syncs itself instead of waiting for a tick.
    {
        std::unique_lock<std::shared_mutex> g(wal->lock);
        {
            std::unique_lock<std::shared_mutex> c(clock->lock);
            // Moving last back 1 s puts the 250 ms interval already in the past.
            clock->last -= 1s;
        }
        ASSERT_TRUE(write_wal_record(wal->writer, del("d")).is_ok());
        ASSERT_TRUE(maybe_sync_wal_writer(wal->writer, 250, *clock, *poison, t.get()).is_ok());
        // The write syncs itself: the file reaches 100 bytes and pending is cleared without
        // waiting for the thread.
        EXPECT_EQ(file_size(wal_path_), 100u);
        EXPECT_FALSE(t->pending.load());
    }
    unregister_wal_flush_target(t);
}

TEST(WalFlusher, BackgroundFailurePoisonsAndFailsTheNextWrite) {
    // A pipe takes the records but cannot be synced.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // Keeping the read end open means writes to the pipe succeed instead of failing with EPIPE;
    // only the sync on the pipe fails, with errno 22.
    UniqueFd read_end(ends[0]);
    auto wal = std::make_shared<WalCell>();
    wal->writer = WalWriter(UniqueFd(ends[1]), 4096);
    auto clock = std::make_shared<SyncClock>();
    auto poison = std::make_shared<PoisonCell>();
    auto t = std::make_shared<WalFlushTarget>(200, wal, clock, poison);
    register_wal_flush_target(t);
    {
        std::unique_lock<std::shared_mutex> g(wal->lock);
        clock->last = std::chrono::steady_clock::now();
        ASSERT_TRUE(write_wal_record(wal->writer, del("a")).is_ok());
        ASSERT_TRUE(maybe_sync_wal_writer(wal->writer, 200, *clock, *poison, t.get()).is_ok());
    }
    // The background failure poisons the cell with the "background WAL sync failed: " prefix and
    // clears pending.
    ASSERT_TRUE(eventually([&] { return poison->reason().has_value(); }));
    const std::string reason = *poison->reason();
    EXPECT_TRUE(reason.starts_with("background WAL sync failed: ")) << reason;
    EXPECT_NE(reason.find("(os error 22)"), std::string::npos) << reason;
    EXPECT_FALSE(t->pending.load());

    std::unique_lock<std::shared_mutex> g(wal->lock);
    // The next call on that target returns the stored background error as kind Other, with the
    // poison reason as its text. It also empties background_error, so only one call receives it.
    Status st = maybe_sync_wal_writer(wal->writer, 200, *clock, *poison, t.get());
    ASSERT_FALSE(st.is_ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::Other);
    EXPECT_EQ(st.error().message(), reason);
    {
        std::lock_guard<std::mutex> e(t->background_error_lock);
        EXPECT_FALSE(t->background_error.has_value()) << "reported once, to one write";
    }
    g.unlock();
    unregister_wal_flush_target(t);
}

TEST(WalFlusher, TickIsClamped) {
    struct Case {
        std::optional<std::string_view> raw;
        uint64_t ms;
    };
    // An unset or unparsable value gives 20 ms. A parsed value is trimmed and clamped to between 1
    // and 1000.
    const Case cases[] = {{std::nullopt, 20}, {"0", 1},      {"5000", 1000}, {"7", 7},
                          {" 1000 ", 1000},   {"1001", 1000}, {"fast", 20},   {"\xff", 20}};
    for (const Case& c : cases) EXPECT_EQ(wal_flusher_tick_ms_for(c.raw), c.ms) << (c.raw ? *c.raw : "unset");
}

TEST(WalFlusher, UnregisterRemovesOnlyThatTarget) {
    auto make = [] {
        return std::make_shared<WalFlushTarget>(60000, std::make_shared<WalCell>(), std::make_shared<SyncClock>(),
                                                std::make_shared<PoisonCell>());
    };
    auto a = make(), b = make();
    register_wal_flush_target(a);
    register_wal_flush_target(b);
    // Unregistering clears that target's pending flag. The other target stays registered, and the
    // thread keeps running.
    a->pending.store(true);
    unregister_wal_flush_target(a);
    EXPECT_FALSE(is_wal_flush_target_registered(a));
    EXPECT_FALSE(a->pending.load()) << "an unregistered target must never be synced again";
    EXPECT_TRUE(is_wal_flush_target_registered(b));
    EXPECT_TRUE(wal_flusher_started());
    unregister_wal_flush_target(b);
}

TEST_F(WalDir, ForkedChildStartsWithoutThreadOrPendingSyncs) {
    auto wal = std::make_shared<WalCell>();
    wal->writer = open_writer(1 << 20);
    auto clock = std::make_shared<SyncClock>();
    auto poison = std::make_shared<PoisonCell>();
    auto t = std::make_shared<WalFlushTarget>(60000, wal, clock, poison);
    register_wal_flush_target(t);
    {
        std::unique_lock<std::shared_mutex> g(wal->lock);
        ASSERT_TRUE(write_wal_record(wal->writer, del("a")).is_ok());
        ASSERT_TRUE(maybe_sync_wal_writer(wal->writer, 60000, *clock, *poison, t.get()).is_ok());
    }
    ASSERT_TRUE(t->pending.load());

    // Each bit of the child's exit status flags one failed check, so "exit 0" means all of them
    // held. The child starts with no thread and no pending flag but keeps its registration. A sync
    // at interval 0 starts no thread; a deferral on the registered target starts one.
    ForkedChild child([&] {
        // Report through the exit status; gtest's machinery is the parent's.
        int bad = 0;
        if (wal_flusher_started()) bad |= 1;
        if (t->pending.load()) bad |= 2;
        if (!is_wal_flush_target_registered(t)) bad |= 4;
        // A foreground-only sync starts no thread.
        WalWriter own(UniqueFd(::open((dir_ + "/child.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666)), 64);
        SyncClock own_clock;
        PoisonCell own_poison;
        (void)write_wal_record(own, del("x"));
        if (!maybe_sync_wal_writer(own, 0, own_clock, own_poison, nullptr).is_ok()) bad |= 8;
        if (wal_flusher_started()) bad |= 16;
        // The next deferral does.
        {
            std::unique_lock<std::shared_mutex> g(wal->lock);
            (void)maybe_sync_wal_writer(wal->writer, 60000, *clock, *poison, t.get());
        }
        if (!wal_flusher_started()) bad |= 32;
        return bad;
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), "exit 0");
    // The child's cleared flag lives in its own memory, so the parent's flag stays set.
    EXPECT_TRUE(t->pending.load()) << "the parent keeps its own flag";
    EXPECT_TRUE(wal_flusher_started());
    unregister_wal_flush_target(t);
}

TEST(WalFlusher, ForkWaitsForAPassThatHoldsALogLock) {
    // A log on a pipe nobody reads yet: the thread's flush blocks in write() with the log
    // lock held, which pins a pass at exactly the moment a fork must not copy.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd read_end(p[0]);
    // F_SETPIPE_SZ returns the size it actually set, which can be larger than asked. The record
    // holds twice that, so the thread's flush cannot finish until a reader drains the pipe.
    const int pipe_bytes = ::fcntl(p[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(pipe_bytes, 0);
    auto wal = std::make_shared<WalCell>();
    wal->writer = WalWriter(UniqueFd(p[1]), 1 << 20);
    ASSERT_TRUE(write_wal_record(wal->writer, add_with_content("a", 2 * static_cast<size_t>(pipe_bytes))).is_ok());
    const size_t logged = wal->writer.buffered().size();
    auto clock = std::make_shared<SyncClock>();
    // With last moved back an hour and a 1 ms interval, the pass is due as soon as the target is
    // registered with pending set.
    clock->last -= 1h;
    auto t = std::make_shared<WalFlushTarget>(1, wal, clock, std::make_shared<PoisonCell>());
    t->pending.store(true);
    register_wal_flush_target(t);

    // try_lock fails while another thread holds the lock; when it succeeds, the lock is released
    // at once.
    auto held_by_thread = [&] {
        if (!wal->lock.try_lock()) return true;
        wal->lock.unlock();
        return false;
    };
    ASSERT_TRUE(eventually(held_by_thread)) << "the thread never started syncing the log";

    // Lets the pass finish a while after the fork has begun; the fork has to wait for it.
    std::thread reader([&] {
        std::this_thread::sleep_for(100ms);
        std::string sink(logged, '\0');
        size_t got = 0;
        while (got < logged) {
            pollfd pf{read_end.get(), POLLIN, 0};
            if (::poll(&pf, 1, 10000) != 1) break;
            const ssize_t n = ::read(read_end.get(), sink.data() + got, logged - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    });
    // Alone in the child, a lock it cannot take now can never be taken.
    ForkedChild child([&] { return held_by_thread() ? 1 : 0; });
    EXPECT_EQ(child.wait(), "exit 0") << "the child inherited the log lock of the parent's thread";
    reader.join();
    unregister_wal_flush_target(t);
}
