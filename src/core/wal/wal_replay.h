// Replay of wal.bin into the writer's index when a store is opened.
//
// The central decision is telling a torn tail (an append that a crash interrupted, which is
// cut off with a warning) from a complete record that fails verification (damage inside the
// log, which refuses the open unless QUELVARN_ALLOW_WAL_SKIP accepts the loss).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/index/core_index.h"
#include "core/util/error.h"
#include "core/wal/wal_record.h"

namespace quelvarn {

// Replays wal.bin of `store_dir` from byte 0 into `core` when a store is opened. A writable
// open truncates a torn tail; a read-only one never touches the file. Returns the offset up
// to which the log was consumed. `after_entry`, when given, runs after each applied record.
Result<uint64_t> replay_wal(const std::string& store_dir, CoreIndex& core, bool writable,
                            const std::function<void(CoreIndex&)>& after_entry = nullptr);

// Applies one logged change; `offset` is where its record starts (for messages).
Status apply_wal_entry(CoreIndex& core, const WalEntry& entry, uint64_t offset, bool allow_skip,
                       const TalliedDoc* tallied = nullptr);

// Whether an intact v2 record (magic, in-bounds length, matching CRC) starts anywhere in
// [from, file_len) of the file at `wal_path`.
bool intact_record_at_or_after(const std::string& wal_path, uint64_t from, uint64_t file_len);

}  // namespace quelvarn
