// Counting and lazy per-base structures of published snapshots.
#include "core/mvcc/snapshot.h"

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
