// The contract between a loaded snapshot and the data files next to it, checked at open before
// the index maps anything:
//  - sanitation (writable opens): every file exists, none is beyond a sane size, and the three
//    offsets tables hold every slot the snapshot or the tables themselves need;
//  - clamping: the snapshot's tracked ends of the side blobs never point past their files;
//  - validation (writable opens that keep their snapshot): no id or offset of the snapshot
//    points outside docs.bin or the offsets tables.
// Only lengths are read here, never file contents.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/persist/snapshot_file.h"
#include "core/util/error.h"

namespace quelvarn {

// The eight files examined, in the order they are created and measured.
enum StorageFile : int {
    kStDocs = 0,
    kStIds,
    kStIdsOffsets,
    kStTitles,
    kStTitlesOffsets,
    kStMetadata,
    kStMetaOffsets,
    kStWal,
    kStorageFileCount,
};
extern const std::array<const char*, kStorageFileCount> kStorageFileNames;

using StorageLengths = std::array<uint64_t, kStorageFileCount>;

// Lengths of the eight files; one that cannot be measured (missing, say) counts 0.
StorageLengths storage_lengths(const std::string& dir);

// Slots of each offsets table that `snap` needs: one past its largest id, one past the largest
// id `ext_to_int` names, and the number of its offsets, whichever is largest.
uint64_t snapshot_required_slots(const SnapshotData& snap);

// Creates missing files, refuses files over the QUELVARN_MAX_* limits, and sizes the three
// offsets tables to max(what they hold, what `snap` needs, 100,000) slots, syncing them and
// the directory. Writes nothing when the tables already have that size.
Status sanitize_storage_files(const std::string& dir, const SnapshotData* snap);

// Lowers the snapshot's ends of ids.bin, titles.bin and metadata.bin to their file lengths.
// Returns what was lowered ("titles.bin 5000->4000, ..."), or nothing.
Result<std::optional<std::string>> clamp_snapshot_file_lengths(SnapshotData& snap, const std::string& dir);

// Refuses (InvalidData) a snapshot whose ids or offsets point outside the data files.
Status validate_snapshot_against_storage(const SnapshotData& snap, const std::string& dir);

}  // namespace quelvarn
