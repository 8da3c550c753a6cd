// The document store: the seven memory-mapped data files that hold every document's raw
// body, external id, title and metadata, addressed by internal id.
//
// Blob files (docs, ids, titles, metadata) are sequences of records `u32 length + bytes`,
// appended in internal-id order and never rewritten in place; beyond each tracked end the
// file is preallocated and zero-filled. The three offsets files are arrays of u64 record
// offsets (slot i = internal id i) that always share one slot capacity. Body offsets are kept
// in memory (`doc_offsets`) and persisted with the checkpoint instead.
//
// This is the storage half of the writer's index; it is mutated only under the index's
// write lock and read under its read lock.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <roaring/roaring.hh>

#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/grow_array.h"

namespace quelvarn {

// FNV-1a 64-bit hash of an external id's bytes: the key of `ext_to_int`.
inline uint64_t fnv1a64(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// A document a read-only handle applied from the log; it cannot write it into the files.
struct ReplayedDoc {
    std::string external_id;
    std::string title;
    std::string metadata;
    std::string content;
};

// A shared mapping of a whole file (or an empty region). Unmapped on destruction.
class Mapping {
public:
    Mapping() = default;
    Mapping(Mapping&& o) noexcept { swap(o); }
    Mapping& operator=(Mapping&& o) noexcept {
        Mapping tmp(std::move(o));
        swap(tmp);
        return *this;
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();

    // Map `len` bytes of `fd` shared; an empty length gives an empty region.
    static Result<Mapping> map(int fd, uint64_t len, bool writable);
    // msync(MS_SYNC) of the whole region.
    Status sync() const;

    char* data() const { return static_cast<char*>(addr_); }
    uint64_t size() const { return len_; }

    // Before `len` bytes are written at `at`: makes those pages, and up to a megabyte after
    // them, present and writable in one call, so that appending records does not take a page
    // fault every few records. Best effort: where the kernel refuses, pages fault in one by
    // one as they always did.
    void prefault_write(uint64_t at, uint64_t len);

private:
    void swap(Mapping& o) noexcept {
        std::swap(addr_, o.addr_);
        std::swap(len_, o.len_);
        std::swap(populated_, o.populated_);
    }
    void* addr_ = nullptr;
    uint64_t len_ = 0;
    uint64_t populated_ = 0;  // pages below this offset were made present already
};

// Indexes of the seven files, in the order they are opened.
enum DataFile : int {
    kDocs = 0,
    kIds,
    kIdsOffsets,
    kTitles,
    kTitlesOffsets,
    kMetaOffsets,
    kMetadata,
    kDataFileCount,
};

// File names of the seven data files, indexed by DataFile.
extern const std::array<const char*, kDataFileCount> kDataFileNames;

inline constexpr uint64_t kDocsPrealloc = 67108864;   // 64 MiB: bodies grow in big steps
inline constexpr uint64_t kSidePrealloc = 16777216;   // 16 MiB: ids, titles, metadata
inline constexpr uint64_t kMinOffsetSlots = 100000;
inline constexpr uint64_t kSlotGrowthFloor = 10000;
inline constexpr uint32_t kMaxDocRecordLen = 100000000;
inline constexpr uint32_t kMaxSideRecordLen = 10000000;

class DocStore {
public:
    // Opens, sizes and maps the seven files of `dir` (which must exist). Writable stores
    // create missing files, equalize the offsets tables and preallocate.
    static Result<DocStore> open(const std::string& dir, bool read_only);

    DocStore() = default;
    DocStore(DocStore&&) noexcept = default;
    // A mapping the background prewarm may still be reading stays mapped until it is done.
    ~DocStore();
    // Only ever assigned to a store that was default-constructed (no background prewarm of
    // its own to outlive).
    DocStore& operator=(DocStore&&) noexcept = default;

    // Record accessors: never fail; a record that is absent, out of range or implausibly long
    // reads as "". Invalid UTF-8 in a record reads back with U+FFFD in its place.
    std::string get_document(uint32_t id) const;
    std::string get_external_id(uint32_t id) const;
    std::string get_title(uint32_t id) const;
    std::string get_metadata(uint32_t id) const;
    // Stored byte length of a record without copying it (0 when unreadable); lets result
    // budgets refuse before reading oversized texts.
    uint64_t document_len(uint32_t id) const;
    // The body, or nothing when its record cannot be read (an empty body is "").
    std::optional<std::string> read_document(uint32_t id) const;
    // Metadata JSON text, "{}" for a document stored without any.
    std::string get_metadata_or_empty_object(uint32_t id) const;
    // Stored byte lengths of (external id, title, metadata, body) from the record headers,
    // without reading the strings: unreadable records count 0, except metadata, which counts
    // 2 (the "{}" it reads back as). The body counts only when `include_content` is set.
    std::array<uint64_t, 4> result_field_lengths(uint32_t id, bool include_content) const;

    // Whether `external_id` is mapped and its stored id matches byte for byte.
    bool ext_id_present(std::string_view external_id) const;
    // The live internal id of `external_id`, confirmed against the stored id.
    std::optional<uint32_t> lookup_ext_id(std::string_view external_id) const;

    // Growth before appends (no-ops on read-only stores).
    Status ensure_capacity(uint64_t slots_needed);
    Status ensure_docs_capacity(uint64_t need);
    Status ensure_ids_capacity(uint64_t need);
    Status ensure_titles_capacity(uint64_t need);
    Status ensure_meta_capacity(uint64_t need);

    // Appends one document's four records under the next internal id and returns that id.
    // Every file is grown before the first byte is written, so a failure leaves the tracked
    // ends, the offsets and `doc_offsets` exactly as they were. `ext_to_int` is not touched:
    // the index maintains it together with its own members.
    Result<uint32_t> append_document(std::string_view external_id, std::string_view content,
                                     std::string_view title, std::string_view metadata);

    // Whether the bytes right after the metadata blob's tracked end are still the zero-filled
    // reserve. Every document written through the write path stores a non-empty metadata
    // record, so anything else there means another handle appended to these files.
    bool metadata_tail_untouched() const;

    // Zeroes whatever is not zero past the tracked ends of the four blobs and past the last
    // assigned slot of the three offsets tables. A process that died inside a write, or a
    // log that lost its tail, leaves records there that no replay accounts for; they must
    // neither be read back nor look like another writer's appends. Scans only the file's
    // data regions and writes only where something is found, so a clean store costs a few
    // reads. Writable stores only, while no other process can be writing.
    Status clear_past_ends();

    // For a side blob found shorter than the snapshot said (its tracked end already lowered to
    // the file's length): each document whose record did not survive whole gets an empty
    // record of its own past that end, so that it reads as having none and no slot points into
    // the space later appends take. Writable stores only. Returns the ids that lost a record.
    Result<std::vector<uint32_t>> forget_cut_records(DataFile blob);

    // Writes every mapping back (msync) and fdatasyncs the seven files: a checkpoint's
    // snapshot may only be published over data that is on disk.
    Status sync_all() const;

    // Rebuilds the three offsets tables by walking their blobs up to the tracked ends.
    Status rebuild_offset_tables();
    // Recomputes `ext_to_int` from the live ids.
    void rebuild_ext_to_int(const Roaring& valid);

    // Number of internal ids ever assigned; the next id.
    uint32_t next_id() const { return static_cast<uint32_t>(doc_offsets.size()); }
    uint64_t mapped_len(DataFile f) const { return maps_[f].size(); }
    const std::string& dir() const { return dir_; }

    // Members read and written by the index, the checkpoint and the log replay.
    GrowArray<uint64_t> doc_offsets;
    absl::flat_hash_map<uint64_t, uint32_t> ext_to_int;
    absl::flat_hash_map<uint32_t, ReplayedDoc> replayed_docs;
    uint64_t docs_end = 0;
    uint64_t ids_end = 0;
    uint64_t titles_end = 0;
    uint64_t meta_end = 0;
    uint64_t offset_slots = 0;
    double capacity_growth = 1.5;
    uint64_t reverse_reuse_max_capacity = 1000000;
    bool read_only = false;

private:
    // Reads the record of `id` from a blob through its offsets table.
    // The raw bytes of a body record inside its mapping, when its header is plausible.
    std::optional<std::string_view> locate_document(uint32_t id) const;
    // The raw bytes of a side record inside its mapping, checked against the tracked end.
    std::optional<std::string_view> locate_side_record(uint32_t id, DataFile offsets, DataFile blob,
                                                       uint64_t tracked_end) const;
    std::optional<std::string> read_side_record(uint32_t id, DataFile offsets, DataFile blob, uint64_t tracked_end) const;
    const ReplayedDoc* replayed(uint32_t id) const;
    // Grows `f` by max(2 * need, step) bytes when end + need reaches its mapped length.
    Status grow_blob(DataFile f, uint64_t end, uint64_t need, uint64_t step);
    // Sets the length of `f` and maps it again; the old map stays on failure.
    Status resize_and_remap(DataFile f, uint64_t new_len);
    Status rebuild_one_table(const char* name, DataFile blob, DataFile offsets, uint64_t tracked_end);
    void write_record(DataFile blob, uint64_t at, std::string_view bytes);
    void write_slot(DataFile offsets, uint32_t id, uint64_t value);

    struct Prewarm;
    struct PrewarmJob {
        char* addr = nullptr;
        uint64_t len = 0;
        bool lock = false;
    };
    // Reads (and locks) the files of `jobs` into memory on a background thread.
    static std::shared_ptr<Prewarm> start_prewarm(std::vector<PrewarmJob> jobs);

    // Starts the disk writes of the bodies appended since the last call.
    void start_writeback();
    static constexpr uint64_t kWritebackStep = uint64_t{32} << 20;

    std::string dir_;
    uint64_t docs_writeback_ = 0;  // bodies below this were handed to the disk already
    std::shared_ptr<Prewarm> prewarm_;
    std::array<UniqueFd, kDataFileCount> fds_;
    std::array<Mapping, kDataFileCount> maps_;
};

}  // namespace quelvarn
