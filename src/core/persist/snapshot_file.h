// snapshot.bin: the index as of the last checkpoint, so that an open loads it and replays only
// the log written since instead of the whole history.
//
// The file has no header, version or checksum of its own: fields follow each other in a fixed
// order, integers little-endian, strings and lists with a u64 count in front, maps as a u64
// entry count then key/value pairs (in no defined order), bitmaps as a u64 byte count then the
// portable Roaring serialization. The current layout has 17 fields; four older, shorter layouts
// are still read (and converted) and layout 3 can be written, for tests of the fallbacks that
// older stores take. A reader tells the layouts apart by which one decodes exactly to the end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <roaring/roaring.hh>

#include "core/index/meta_index.h"
#include "core/index/postings.h"
#include "core/util/error.h"

namespace quelvarn {

// What the writer reads, borrowed from the live index: nothing is copied on the way out.
struct SnapshotView {
    const PostingsMap& body_postings;
    const PostingsMap& title_postings;
    const MetaStrIndex& meta_str_index;
    const MetaNumIndex& meta_num_index;
    const Roaring& valid;
    const Roaring& deleted;
    const absl::flat_hash_map<uint64_t, uint32_t>& ext_to_int;
    std::span<const uint64_t> doc_offsets;
    uint64_t docs_end = 0;
    uint64_t ids_end = 0;
    uint64_t titles_end = 0;
    uint64_t meta_end = 0;
    // Empty when the lengths are not to be trusted.
    std::span<const uint32_t> doc_lengths;
    // Null writes an empty map (term frequencies switched off).
    const TfMap* body_tf = nullptr;
    const TfMap* title_tf = nullptr;
    const PresenceMap& unindexed_presence;
    uint32_t meta_key_version = 1;
};

// The decoded file, in the current layout whatever layout was read.
struct SnapshotData {
    PostingsMap body_postings;
    PostingsMap title_postings;
    MetaStrIndex meta_str_index;
    MetaNumIndex meta_num_index;
    Roaring valid;
    Roaring deleted;
    absl::flat_hash_map<uint64_t, uint32_t> ext_to_int;
    std::vector<uint64_t> doc_offsets;
    uint64_t docs_end = 0;
    uint64_t ids_end = 0;
    uint64_t titles_end = 0;
    uint64_t meta_end = 0;
    std::vector<uint32_t> doc_lengths;
    TfMap body_tf;
    TfMap title_tf;
    PresenceMap unindexed_presence;
    uint32_t meta_key_version = 0;
};

struct LoadedSnapshot {
    SnapshotData data;
    // CRC-32 of the whole file as stored, when it was asked for.
    std::optional<uint32_t> crc;
};

// Largest snapshot.bin a reader accepts (QUELVARN_MAX_SNAPSHOT_BYTES, default 16 GiB).
uint64_t max_snapshot_bytes();

// Writes `v` in the current layout to `path` (created or truncated, mode 0666) through a
// 1 MiB buffer and, with `sync`, fsyncs it. The caller keeps the index from changing meanwhile.
Status write_snapshot_file(const SnapshotView& v, const std::string& path, bool sync = true);

// Reads a snapshot file. Nothing (not an error) when `path` cannot be stat'ed. Errors:
// "snapshot.bin exceeds sane limit: {} bytes > {} bytes" and "snapshot.bin does not contain
// one complete known layout" (both InvalidData), and open/read failures. No count in the file
// is trusted beyond the file's length plus 1024 bytes. Messages name snapshot.bin whichever
// file is read.
Result<std::optional<LoadedSnapshot>> read_snapshot_file(const std::string& path, bool want_crc);

// The 13-field layout without term frequencies, presence or key version.
std::string encode_snapshot_v3(const SnapshotData& d);

}  // namespace quelvarn
