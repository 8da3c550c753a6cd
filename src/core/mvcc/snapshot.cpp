// Counting and lazy per-base structures of published snapshots.
#include "core/mvcc/snapshot.h"

#include <algorithm>

#include "core/util/utf8.h"

namespace quelvarn {

void bucket_terms(const PostingsMap& postings, TermLengthBuckets& out) {
    for (const auto& [term, _] : postings) out[term_char_length(term)].push_back(term);
}

const FuzzyLengthBuckets& Base::fuzzy_length_buckets() const {
    FuzzyCache& cache = *fuzzy_;
    std::call_once(cache.once, [this, &cache] {
        auto b = std::make_unique<FuzzyLengthBuckets>();
        bucket_terms(body_postings, b->body);
        bucket_terms(title_postings, b->title);
        cache.buckets = std::move(b);
    });
    return *cache.buckets;
}

void BaseIdMap::settle() {
    if (recent_.size() <= std::max<size_t>(4096, main_->size() / 8)) return;
    // An older base reading the large map makes this write a new one (its size bounds how often).
    make_mut(main_);
    if (main_->empty()) {
        // The first fold of a store that was filled before it (an open's replay).
        absl::erase_if(recent_, [](const auto& e) { return e.second == kGone; });
        main_->swap(recent_);
        return;
    }
    for (const auto& [hash, id] : recent_) {
        if (id == kGone) {
            main_->erase(hash);
        } else {
            (*main_)[hash] = id;
        }
    }
    recent_.clear();
}

absl::flat_hash_map<uint64_t, uint32_t> BaseIdMap::to_map() const {
    Map out = *main_;
    for (const auto& [hash, id] : recent_) {
        if (id == kGone) {
            out.erase(hash);
        } else {
            out[hash] = id;
        }
    }
    return out;
}

uint64_t Snapshot::count() const {
    if (delta->empty()) return base->valid.cardinality();
    return live().cardinality();
}

Roaring Snapshot::live() const {
    Roaring out = base->valid | delta->valid;
    out -= delta->deleted;
    return out;
}

}  // namespace quelvarn
