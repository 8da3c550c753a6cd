// Immutable generations that readers query: a large Base (the whole index as of the last
// fold) plus a small Delta (everything inserted or deleted since), paired in a Snapshot.
//
// Invariants every reader relies on:
//  - ids below the delta's base_doc_count belong to the base, ids at or above it to the
//    delta; the delta's valid set, postings (read from the log it shares), frequencies,
//    metadata and ext_to_int hold delta ids only;
//  - the live set is (base.valid | delta.valid) - delta.deleted; a base id deleted after the
//    fold stays in base.valid and is hidden by delta.deleted;
//  - the k-th entry of a term-frequency list belongs to the k-th smallest id of the term's
//    bitmap in the same holder;
//  - nothing a published Snapshot shows is ever mutated: the writer copies shared bitmaps
//    before changing them, writes a count-list chunk it shares only past what every holder
//    shows, and appends to the shared postings log only past what any published delta shows.
// Document text is not part of a snapshot; it is read from the append-only data files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <roaring/roaring.hh>

#include "core/index/meta_index.h"
#include "core/index/postings.h"
#include "core/index/postings_log.h"
#include "core/util/grow_array.h"

namespace quelvarn {

// Changes since the last fold. The writer owns one mutable Delta inside its CoreIndex;
// publication copies it into an immutable shared one (the maps copy shared references only).
// Postings and term frequencies are not copied: a published delta shares the writer's
// postings log and shows the part of it below `log_end`. Offsets and lengths are views of
// the writer's arrays, which only grow past them.
struct Delta {
    Roaring valid;    // ids inserted since the fold and still live
    Roaring deleted;  // ids deleted since the fold, base and delta ids alike
    ArrayView<uint64_t> doc_offsets;  // entry k belongs to id base_doc_count + k
    ArrayView<uint32_t> doc_lengths;  // same indexing
    MetaStrIndex meta_str_index;
    MetaNumIndex meta_num_index;
    absl::flat_hash_map<uint64_t, uint32_t> ext_to_int;
    PresenceMap unindexed_presence;
    PresenceMap field_presence;
    std::shared_ptr<FieldNameSet> known_field_names;  // the writer's set, shared
    uint64_t total_doc_length = 0;
    uint32_t base_doc_count = 0;
    uint32_t meta_key_version = 1;
    // Published deltas only (the writer's own log is CoreIndex::delta_postings): the shared
    // log, the first id it does not show, and whether term frequencies are read from it.
    std::shared_ptr<const PostingsLog> log;
    uint32_t log_end = 0;
    bool log_tf = true;

    bool empty() const { return valid.isEmpty() && deleted.isEmpty(); }
    // Documents inserted since the fold.
    size_t inserted() const { return doc_offsets.size(); }
};

// Per-field metadata state of a base that is not an index proper.
struct BaseMeta {
    PresenceMap unindexed_presence;
    PresenceMap field_presence;
    uint32_t meta_key_version = 1;
    uint64_t field_names_version = 0;
};

// Characters of a term (index terms are valid UTF-8): the length fuzzy matching buckets by.
inline uint32_t term_char_length(std::string_view term) {
    uint32_t n = 0;
    for (unsigned char c : term) n += (c & 0xC0) != 0x80;
    return n;
}

// Terms of a postings map by length in characters, for fuzzy matching.
using TermLengthBuckets = absl::flat_hash_map<uint32_t, std::vector<std::string>>;
void bucket_terms(const PostingsMap& postings, TermLengthBuckets& out);

// The buckets of a base's two maps; built lazily once per base.
struct FuzzyLengthBuckets {
    TermLengthBuckets body;
    TermLengthBuckets title;
};

// A number that no other Base of this process carries, a copy included: what a fold's memo of
// base entries is keyed by.
struct BaseSerial {
    uint64_t value = next();
    BaseSerial() = default;
    BaseSerial(const BaseSerial&) : value(next()) {}
    BaseSerial& operator=(const BaseSerial&) {
        value = next();
        return *this;
    }
    static uint64_t next() {
        static std::atomic<uint64_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
    }
};

// External-id hash -> internal id of a base: a large map that copies of the base share,
// plus the changes made since it was last rewritten. A fold that has to copy its base (a
// reader holds the old one) so copies only the changes; they are merged into the large map
// once they pass an eighth of it, in place unless an older base still shares it.
class BaseIdMap {
public:
    BaseIdMap() = default;
    // Copies share the large map. There is no move: a moved-from map would have none.
    BaseIdMap(const BaseIdMap&) = default;
    BaseIdMap& operator=(const BaseIdMap&) = default;

    std::optional<uint32_t> find(uint64_t hash) const {
        if (auto it = recent_.find(hash); it != recent_.end()) {
            return it->second == kGone ? std::nullopt : std::optional<uint32_t>(it->second);
        }
        auto it = main_->find(hash);
        return it == main_->end() ? std::nullopt : std::optional<uint32_t>(it->second);
    }
    void set(uint64_t hash, uint32_t id) { recent_[hash] = id; }
    void erase(uint64_t hash) {
        if (main_->contains(hash)) {
            recent_[hash] = kGone;
        } else {
            recent_.erase(hash);
        }
    }
    // Replaces every entry (a store loaded from a checkpoint).
    void assign(absl::flat_hash_map<uint64_t, uint32_t> entries) {
        main_ = std::make_shared<Map>(std::move(entries));
        recent_.clear();
    }
    // Merges the changes into the large map once they are many; a fold calls it last.
    void settle();
    // The entries as one plain map (tests and diagnostics).
    absl::flat_hash_map<uint64_t, uint32_t> to_map() const;

private:
    using Map = absl::flat_hash_map<uint64_t, uint32_t>;
    static constexpr uint32_t kGone = UINT32_MAX;  // never an internal id: ids stop below it
    std::shared_ptr<Map> main_ = std::make_shared<Map>();
    Map recent_;
};

// The whole index as of one fold. Immutable once published. Offsets and lengths are views of
// the writer's arrays and the id map shares its bulk, so a copy of a base costs its maps'
// tables, not a copy of every per-document entry.
struct Base {
    Roaring valid;
    Roaring deleted;
    ArrayView<uint64_t> doc_offsets;
    ArrayView<uint32_t> doc_lengths;
    PostingsMap body_postings;
    PostingsMap title_postings;
    MetaStrIndex meta_str_index;
    MetaNumIndex meta_num_index;
    TfMap body_tf;
    TfMap title_tf;
    BaseIdMap ext_to_int;
    uint64_t total_doc_length = 0;
    uint64_t docs_end = 0;
    bool doc_lengths_valid = true;
    bool tf_enabled = true;
    BaseMeta meta;
    BaseSerial serial;

    // Built on first use by fuzzy search and then shared by every reader of this base.
    const FuzzyLengthBuckets& fuzzy_length_buckets() const;
    // Forgets what was derived from the terms; the fold calls it after changing them.
    void terms_changed() { fuzzy_ = std::make_shared<FuzzyCache>(); }

private:
    struct FuzzyCache {
        std::once_flag once;
        std::unique_ptr<FuzzyLengthBuckets> buckets;
    };
    std::shared_ptr<FuzzyCache> fuzzy_ = std::make_shared<FuzzyCache>();
};

struct Snapshot {
    std::shared_ptr<const Base> base;
    std::shared_ptr<const Delta> delta;

    // Number of live documents: |(base.valid | delta.valid) - delta.deleted|.
    uint64_t count() const;
    // The live ids of this snapshot.
    Roaring live() const;
};

// What one query sees of a pinned snapshot; owns nothing.
struct ReadView {
    const Base& base;
    const Delta& delta;

    explicit ReadView(const Snapshot& s) : base(*s.base), delta(*s.delta) {}
};

}  // namespace quelvarn
