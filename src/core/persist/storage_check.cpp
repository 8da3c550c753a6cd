// Checks of the snapshot against the data files' lengths at open.
#include "core/persist/storage_check.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/util/env.h"
#include "core/util/fs.h"

namespace quelvarn {

// Indexed by StorageFile, so the order here must match the enum: kStorageFileNames[kStWal] is
// "wal.bin".
const std::array<const char*, kStorageFileCount> kStorageFileNames = {
    "docs.bin", "ids.bin", "ids_offsets.bin", "titles.bin", "titles_offsets.bin", "metadata.bin", "meta_offsets.bin",
    "wal.bin",
};

namespace {

// Each offsets table is never sized below this many slots, so a fresh directory gets 100,000 slots
// (800,000 bytes) per table.
constexpr uint64_t kMinSlots = 100000;
// 64 GiB, the docs.bin limit when the environment sets none; 16 GiB below applies to ids.bin,
// titles.bin, metadata.bin and wal.bin.
constexpr uint64_t kDefaultMaxDocsBytes = uint64_t{64} << 30;
constexpr uint64_t kDefaultMaxSideBytes = uint64_t{16} << 30;
constexpr uint64_t kDefaultMaxSlots = 100000000;

Error invalid(std::string msg) { return Error::io(ErrorKind::InvalidData, std::move(msg)); }

// The tables of 8-byte slots whose lengths are checked and resized together; a length is read as
// length / 8 whole slots.
constexpr std::array<StorageFile, 3> kOffsetTables = {kStIdsOffsets, kStTitlesOffsets, kStMetaOffsets};

}  // namespace

StorageLengths storage_lengths(const std::string& dir) {
    StorageLengths lens{};
    for (int f = 0; f < kStorageFileCount; ++f) {
        struct stat st;
        // A failed stat leaves that entry at the 0 set by lens{}.
        if (::stat(path_join(dir, kStorageFileNames[f]).c_str(), &st) == 0) {
            lens[f] = static_cast<uint64_t>(st.st_size);
        }
    }
    return lens;
}

uint64_t snapshot_required_slots(const SnapshotData& snap) {
    uint64_t need = snap.doc_offsets.size();
    // Ids are 0-based, so a largest id of 9 needs 10 slots.
    if (!snap.valid.isEmpty()) need = std::max<uint64_t>(need, uint64_t{snap.valid.maximum()} + 1);
    if (!snap.deleted.isEmpty()) need = std::max<uint64_t>(need, uint64_t{snap.deleted.maximum()} + 1);
    for (const auto& [key, id] : snap.ext_to_int) need = std::max<uint64_t>(need, uint64_t{id} + 1);
    return need;
}

Status sanitize_storage_files(const std::string& dir, const SnapshotData* snap) {
    for (const char* name : kStorageFileNames) {
        // Never truncated: an existing file is only made sure of.
        UniqueFd fd(::open(path_join(dir, name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        // Stops at the first file that cannot be opened or created; later names in the list are
        // not reached.
        if (!fd.valid()) return Error::os(errno);
    }
    const StorageLengths lens = storage_lengths(dir);

    const uint64_t max_docs = env_u64(env::MAX_DOCS_FILE_BYTES, kDefaultMaxDocsBytes);
    const uint64_t max_side = env_u64(env::MAX_SIDE_FILE_BYTES, kDefaultMaxSideBytes);
    const auto over = [](StorageFile f, uint64_t len, uint64_t limit) {
        return invalid(std::string(kStorageFileNames[f]) + " exceeds sane limit: " + std::to_string(len) +
                       " bytes > " + std::to_string(limit) + " bytes");
    };
    if (lens[kStDocs] > max_docs) return over(kStDocs, lens[kStDocs], max_docs);
    for (StorageFile f : {kStIds, kStTitles, kStMetadata, kStWal}) {
        if (lens[f] > max_side) return over(f, lens[f], max_side);
    }

    const uint64_t max_slots = env_usize(env::MAX_OFFSET_SLOTS, kDefaultMaxSlots);
    // lo is the shortest table and most the longest, in whole slots: lengths 800,000, 800,004 and
    // 0 give lo 0 and most 100,000.
    uint64_t lo = UINT64_MAX, most = 0;
    for (StorageFile f : kOffsetTables) {
        lo = std::min(lo, lens[f] / 8);
        most = std::max(most, lens[f] / 8);
    }
    if (snap != nullptr) {
        most = std::max(most, snapshot_required_slots(*snap));
    } else if (lo > max_slots) {
        return invalid("offset files imply " + std::to_string(lo) +
                       " slots without a usable snapshot, exceeding sane limit " + std::to_string(max_slots));
    }
    // Example: tables of 50,000 slots and a snapshot needing 120,000 give n = 120,000; when
    // nothing needs more than 100,000, n is 100,000.
    const uint64_t n = std::max(most, kMinSlots);
    if (n > max_slots) {
        return invalid("required offset capacity " + std::to_string(n) + " exceeds sane limit " +
                       std::to_string(max_slots));
    }
    // Keeps n * 8 below 2^64 for the comparison and the truncate; it can only trip when the slot
    // limit is set at least that high.
    if (most >= (uint64_t{1} << 61)) return invalid("offset slot count overflow");

    bool sized = true;
    // Compares whole slots only: a table of 800,004 bytes with n at 100,000 counts as sized, and
    // nothing is written.
    for (StorageFile f : kOffsetTables) sized = sized && lens[f] / 8 * 8 == n * 8;
    if (sized) return Status::ok();
    // Extending fills the new slots with zeros; a torn last slot is cut. No table is ever cut
    // below its whole slots, since n is at least each table's slot count.
    for (StorageFile f : kOffsetTables) {
        UniqueFd fd(::open(path_join(dir, kStorageFileNames[f]).c_str(), O_RDWR | O_CLOEXEC));
        if (!fd.valid()) return Error::os(errno);
        // Retries when a signal interrupts ftruncate; any other error is returned.
        while (::ftruncate(fd.get(), static_cast<off_t>(n * 8)) != 0) {
            if (errno != EINTR) return Error::os(errno);
        }
        // Each table is synced before the next is opened, so a later failure leaves the earlier
        // tables resized and synced.
        QV_TRY(fsync_fd(fd.get()));
    }
    return sync_parent_dir(path_join(dir, kStorageFileNames[kStIdsOffsets]));
}

Result<std::optional<std::string>> clamp_snapshot_file_lengths(SnapshotData& snap, const std::string& dir) {
    const StorageLengths lens = storage_lengths(dir);
    std::string report;
    const auto clamp = [&](StorageFile f, uint64_t& end) {
        // Only lowers an end; a file that could not be measured counts 0, so its end drops to 0.
        if (lens[f] >= end) return;
        if (!report.empty()) report += ", ";
        // Example: titles_end 5000 with titles.bin at 4000 bytes appends "titles.bin 5000->4000"
        // and sets the end to 4000.
        report += std::string(kStorageFileNames[f]) + " " + std::to_string(end) + "->" + std::to_string(lens[f]);
        end = lens[f];
    };
    clamp(kStIds, snap.ids_end);
    clamp(kStTitles, snap.titles_end);
    clamp(kStMetadata, snap.meta_end);
    // An empty report means nothing was lowered; no path here returns an error.
    if (report.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(report));
}

Status validate_snapshot_against_storage(const SnapshotData& snap, const std::string& dir) {
    const StorageLengths lens = storage_lengths(dir);
    const uint64_t required = snapshot_required_slots(snap);
    // Only ids_offsets.bin's whole slots are compared; the other two tables are not measured here.
    const uint64_t slots = lens[kStIdsOffsets] / 8;
    if (slots < required) {
        return invalid("snapshot requires " + std::to_string(required) + " offset slots but storage only has " +
                       std::to_string(slots));
    }
    const uint64_t docs_len = lens[kStDocs];
    if (snap.docs_end > docs_len) {
        return invalid("snapshot next_doc_offset " + std::to_string(snap.docs_end) + " exceeds docs.bin length " +
                       std::to_string(docs_len));
    }
    const uint64_t n = snap.doc_offsets.size();
    // Stricter than the slot check: every id must be below doc_offsets.size(), not only below the
    // table's slot count.
    const bool ids_inside = (snap.valid.isEmpty() || snap.valid.maximum() < n) &&
                            (snap.deleted.isEmpty() || snap.deleted.maximum() < n);
    if (!ids_inside) return invalid("snapshot references internal ids outside doc_offsets");
    for (const auto& [key, id] : snap.ext_to_int) {
        if (id >= n) return invalid("snapshot ext_to_int references internal ids outside doc_offsets");
    }
    for (uint64_t off : snap.doc_offsets) {
        // Saturates instead of wrapping, so an offset near UINT64_MAX still fails the bound.
        const uint64_t header_end = off > UINT64_MAX - 4 ? UINT64_MAX : off + 4;
        // Each offset needs its 4-byte header inside docs.bin: with docs_len 100, offset 96 passes
        // and 97 fails.
        if (off > snap.docs_end || header_end > docs_len) {
            return invalid("snapshot doc_offsets contain values outside docs.bin");
        }
    }
    return Status::ok();
}

}  // namespace quelvarn
