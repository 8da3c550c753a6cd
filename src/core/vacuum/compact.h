// The expensive phase of a vacuum: every live document of the writer's index is copied, in
// ascending id order, into compacted twins of the seven data files ("docs.bin.vac", ...)
// under new dense ids 0..n-1, and the index is renumbered to match and written beside them as
// "snapshot.bin.vac". Nothing the store uses is changed, so searches go on meanwhile and a
// failure leaves only temporary files.
#pragma once

#include <string>

#include "core/index/core_index.h"
#include "core/persist/snapshot_file.h"
#include "core/util/error.h"

namespace quelvarn {

// Compacts `core` (read only; its base must hold every posting, so fold first) into the .vac
// files of `dir` and returns the renumbered index: valid = 0..n-1, nothing deleted, typed
// metadata keys, term frequencies for every posting.
Result<SnapshotData> vacuum_prepare(const CoreIndex& core, const std::string& dir);

// Renumbers `old` by `table` (new id per old id, UINT32_MAX for one that does not survive),
// carrying each surviving posting's count from `tf` (0 when the list is missing or short).
// The renumbering keeps order, so the counts stay in the new bitmap's order.
std::pair<Roaring, TfList> remap_bitmap_with_tf(const Roaring& old, const TfList* tf,
                                                const std::vector<uint32_t>& table);

}  // namespace quelvarn
