// Replay of an arbitrary wal.bin at open: the input is the whole log file of a store that has
// no checkpoint. A read-only replay (which never touches the file) and a writable one (which
// cuts a torn tail) run on the same bytes; when both accept the log they must have consumed
// the same records. A log refused as damaged is replayed again with QUELVARN_ALLOW_WAL_SKIP,
// the path that opens by discarding the damaged rest.
#include "fuzz_common.h"

#include <sys/stat.h>

#include <cstdlib>

#include "core/wal/wal_replay.h"

using namespace quelvarn;

namespace {

qvfuzz::ScratchDir* scratch = nullptr;

uint64_t file_len(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

struct Outcome {
    bool ok = false;
    uint64_t consumed = 0;
    uint64_t live = 0;
};

Outcome replay(std::string_view wal, bool writable) {
    const std::string dir = scratch->fresh_subdir("store");
    qvfuzz::write_file(dir + "/wal.bin", wal);
    // A read-only open needs the data files a writable open creates.
    if (!writable) QV_FUZZ_CHECK(CoreIndex::open(dir, false).is_ok(), "cannot create the data files of a store");
    auto opened = CoreIndex::open(dir, !writable);
    QV_FUZZ_CHECK(opened.is_ok(), "cannot open an empty store");
    CoreIndex core = opened.take_value();
    auto r = replay_wal(dir, core, writable);
    Outcome out;
    if (!r.is_ok()) return out;
    out.ok = true;
    out.consumed = r.value();
    out.live = core.valid.cardinality();
    QV_FUZZ_CHECK(out.consumed <= wal.size(), "replay consumed more than the log holds");
    QV_FUZZ_CHECK(core.deleted.and_cardinality(core.valid) == 0, "a document is both live and deleted");
    if (writable) {
        // Whatever the writable replay did not consume was a torn tail and is gone now.
        QV_FUZZ_CHECK(file_len(dir + "/wal.bin") == out.consumed, "writable replay left an unconsumed tail");
    } else {
        QV_FUZZ_CHECK(file_len(dir + "/wal.bin") == wal.size(), "read-only replay changed wal.bin");
    }
    return out;
}

// The same log with the CRC of every complete v2 record from the start made to match its
// payload, so mutated payloads get past the checksum into decoding and application.
std::string with_matching_crcs(std::string_view wal) {
    std::string out(wal);
    size_t pos = 0;
    while (out.size() - pos >= kWalRecordHeaderBytes && out.compare(pos, 4, kWalRecordMagic) == 0) {
        const uint32_t n = qvfuzz::load_u32(out, pos + 4);
        if (n > out.size() - pos - kWalRecordHeaderBytes) break;
        qvfuzz::patch_crc(out, pos + 8, pos + kWalRecordHeaderBytes, n);
        pos += kWalRecordHeaderBytes + n;
    }
    return out;
}

void replay_all_ways(std::string_view wal) {
    const Outcome ro = replay(wal, false);
    const Outcome rw = replay(wal, true);
    if (ro.ok && rw.ok) {
        QV_FUZZ_CHECK(ro.consumed == rw.consumed, "read-only and writable replays consumed different lengths");
        QV_FUZZ_CHECK(ro.live == rw.live, "read-only and writable replays built different live sets");
    }
    if (!rw.ok) {
        ::setenv("QUELVARN_ALLOW_WAL_SKIP", "1", 1);
        const Outcome skipped = replay(wal, true);
        ::unsetenv("QUELVARN_ALLOW_WAL_SKIP");
        (void)skipped;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch = new qvfuzz::ScratchDir("replay");
    std::atexit([] { delete scratch; });
    // Warming the page cache is a background read of the data files, nothing the log drives.
    ::setenv("QUELVARN_DISABLE_AUTO_PREWARM", "1", 1);
    ::unsetenv("QUELVARN_ALLOW_WAL_SKIP");
    // Keep each replay small: the fuzzer's inputs are at most a few kilobytes anyway.
    ::setenv("QUELVARN_MAX_WAL_BYTES", "16777216", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view wal = qvfuzz::as_text(data, size);
    replay_all_ways(wal);
    const std::string fixed = with_matching_crcs(wal);
    if (fixed != wal) replay_all_ways(fixed);
    return 0;
}
