// Replay of wal.bin into the writer's index when a store is opened.
//
// The central decision is telling a torn tail (an append that a crash interrupted, which is
// cut off with a warning) from a complete record that fails verification (damage inside the
// log, which refuses the open unless QUELVARN_ALLOW_WAL_SKIP accepts the loss).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/core_index.h"
#include "core/persist/checkpoint.h"
#include "core/util/error.h"
#include "core/wal/wal_record.h"

namespace quelvarn {

// Documents added by records that peers appended to the log, read and tokenized before the
// write guard is taken, while the peers may still be appending: only complete records that
// pass their checksum are read, up to the first one that does not. The replay under the guard
// uses a document's tokens only where the record at the same offset has the very same bytes,
// so nothing read here is trusted.
class PrefetchedAdds {
public:
    PrefetchedAdds() = default;
    // Parses `bytes`, the log's content from offset `from` on.
    static PrefetchedAdds parse(std::string_view bytes, uint64_t from);
    // Reads [from, to) of the log of `store_dir` and parses it; empty when it cannot be read.
    static PrefetchedAdds read(const std::string& store_dir, uint64_t from, uint64_t to);
    // The tokenized document of the add whose record starts at `offset` with this payload.
    const TalliedDoc* match(uint64_t offset, std::string_view payload) const;
    bool empty() const { return records_.empty(); }

private:
    struct Record {
        uint64_t offset;
        std::string payload;
        TalliedDoc doc;
    };
    std::vector<Record> records_;  // ascending offsets
};

// Replays wal.bin of `store_dir` from byte `start` into `core`. Returns the offset up to which
// the log was consumed. `after_entry`, when given, runs after each applied record.
//
// A writable replay (at open, under the write lock) applies records as it reads them and
// truncates a torn tail. A read-only one runs while a peer may append, checkpoint or vacuum:
// it never touches the file, reads up to the length measured at its start (a record still
// being written looks torn and is simply not consumed yet), collects the records, and applies
// them only once the store is known to be still the generation `expected` describes (taken
// now when null). A peer's publication fails it with an Interrupted error whose text contains
// "during replay" (see is_wal_stale_view), before anything is applied. Documents found in
// `prefetched` are not tokenized again.
Result<uint64_t> replay_wal(const std::string& store_dir, CoreIndex& core, bool writable,
                            const std::function<void(CoreIndex&)>& after_entry = nullptr, uint64_t start = 0,
                            const StorageGenerationSig* expected = nullptr,
                            const PrefetchedAdds* prefetched = nullptr);

// Whether a replay failed because a peer moved the store to another generation meanwhile:
// the reader must reopen, nothing is wrong with the files.
bool is_wal_stale_view(const Error& e);

// Fails (Interrupted) when the store is not the generation `expected` describes any more, or
// a checkpoint or vacuum is publishing.
Status validate_replay_generation(const std::string& store_dir, const StorageGenerationSig& expected);

// Applies one logged change; `offset` is where its record starts (for messages).
Status apply_wal_entry(CoreIndex& core, const WalEntry& entry, uint64_t offset, bool allow_skip,
                       const TalliedDoc* tallied = nullptr);

// Whether an intact v2 record (magic, in-bounds length, matching CRC) starts anywhere in
// [from, file_len) of the file at `wal_path`.
bool intact_record_at_or_after(const std::string& wal_path, uint64_t from, uint64_t file_len);

}  // namespace quelvarn
