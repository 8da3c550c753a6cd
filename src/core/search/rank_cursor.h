// Membership and rank of a non-decreasing sequence of ids in one compressed bitmap, in
// amortized constant time per id.
//
// Scoring needs, for each candidate document and each scored field, whether the field's
// postings hold the document and its rank there (the rank locates the document's entry in the
// term-frequency list). A rank query on the bitmap costs a popcount of everything before the id
// inside its 65536-id container; asked for every candidate that is quadratic in the container
// size. The cursor instead remembers where the previous id left it and counts only what lies
// between, so a whole ascending walk costs one pass over the bitmap's containers.
//
// The cursor reads the bitmap's containers directly (the library exposes its layout in its
// installed headers) and must not outlive the bitmap or see it change.
#pragma once

#include <bit>
#include <cstdint>

#include <roaring/roaring.hh>

// Functions whose inner loop seeks a cursor are built twice, and the loader picks the build
// with the hardware population count where the processor has one: baseline x86-64 lacks the
// instruction, and the portable fallback is a library call per 64-bit word. Not under the
// thread sanitizer, whose instrumented resolvers would run before the sanitizer is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QV_POPCNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define QV_POPCNT_CLONES
#endif

namespace quelvarn {

class RankCursor {
public:
    RankCursor() = default;
    explicit RankCursor(const Roaring& bitmap) : ra_(&bitmap.roaring.high_low_container) { enter(); }

    // Moves to `id`, which must not be below the previous call's id. Returns whether the
    // bitmap holds `id`; when it does, `rank` is the number of its ids that are <= `id`.
    bool seek(uint32_t id, uint64_t& rank) {
        if (ra_ == nullptr) return false;
        const uint16_t hi = static_cast<uint16_t>(id >> 16);
        const uint16_t lo = static_cast<uint16_t>(id & 0xFFFF);
        while (ci_ < ra_->size && ra_->keys[ci_] < hi) {
            before_ += container_cardinality();
            ++ci_;
            enter();
        }
        if (ci_ >= ra_->size || ra_->keys[ci_] != hi) return false;
        switch (type_) {
            case BITSET_CONTAINER_TYPE_CODE: {
                const auto* bs = static_cast<const bitset_container_t*>(c_);
                const uint32_t w = lo >> 6;
                while (pos_ < w) inner_ += std::popcount(bs->array[pos_++]);
                const uint64_t word = bs->array[w];
                if (((word >> (lo & 63)) & 1) == 0) return false;
                const uint64_t mask = (lo & 63) == 63 ? ~uint64_t{0} : ((uint64_t{1} << ((lo & 63) + 1)) - 1);
                rank = before_ + inner_ + std::popcount(word & mask);
                return true;
            }
            case ARRAY_CONTAINER_TYPE_CODE: {
                const auto* ac = static_cast<const array_container_t*>(c_);
                const uint32_t n = static_cast<uint32_t>(ac->cardinality);
                pos_ = gallop(ac->array, pos_, n, lo);
                if (pos_ >= n || ac->array[pos_] != lo) return false;
                rank = before_ + pos_ + 1;
                return true;
            }
            case RUN_CONTAINER_TYPE_CODE: {
                const auto* rc = static_cast<const run_container_t*>(c_);
                const uint32_t n = static_cast<uint32_t>(rc->n_runs);
                while (pos_ < n && uint32_t{rc->runs[pos_].value} + rc->runs[pos_].length < lo) {
                    inner_ += uint32_t{rc->runs[pos_].length} + 1;
                    ++pos_;
                }
                if (pos_ >= n || rc->runs[pos_].value > lo) return false;
                rank = before_ + inner_ + (lo - rc->runs[pos_].value) + 1;
                return true;
            }
            default:
                return false;
        }
    }

private:
    // Positions the within-container state at the start of container ci_.
    void enter() {
        pos_ = 0;
        inner_ = 0;
        if (ci_ >= ra_->size) return;
        uint8_t type = ra_->typecodes[ci_];
        c_ = container_unwrap_shared(ra_->containers[ci_], &type);
        type_ = type;
    }

    // Number of ids in the current container.
    uint64_t container_cardinality() const {
        switch (type_) {
            case BITSET_CONTAINER_TYPE_CODE:
                return static_cast<const bitset_container_t*>(c_)->cardinality;
            case ARRAY_CONTAINER_TYPE_CODE:
                return static_cast<const array_container_t*>(c_)->cardinality;
            case RUN_CONTAINER_TYPE_CODE: {
                const auto* rc = static_cast<const run_container_t*>(c_);
                uint64_t n = 0;
                for (int32_t i = 0; i < rc->n_runs; ++i) n += uint32_t{rc->runs[i].length} + 1;
                return n;
            }
            default:
                return 0;
        }
    }

    // First index >= from whose value is >= x (n when none): doubling steps, then bisection.
    static uint32_t gallop(const uint16_t* a, uint32_t from, uint32_t n, uint16_t x) {
        if (from >= n || a[from] >= x) return from;
        uint32_t step = 1, lo = from;
        while (lo + step < n && a[lo + step] < x) {
            lo += step;
            step <<= 1;
        }
        uint32_t hi = lo + step < n ? lo + step : n;  // a[lo] < x, and a[hi] >= x or hi == n
        while (hi - lo > 1) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (a[mid] < x) lo = mid; else hi = mid;
        }
        return hi;
    }

    const roaring_array_t* ra_ = nullptr;
    int32_t ci_ = 0;
    const void* c_ = nullptr;
    uint8_t type_ = 0;
    uint32_t pos_ = 0;     // bitset: next word to count; array: search start; run: next run
    uint64_t inner_ = 0;   // ids of the current container before pos_ (bitset, run)
    uint64_t before_ = 0;  // ids of all earlier containers
};

}  // namespace quelvarn
