// Bit-sliced index over one numeric metadata field.
//
// Each number is mapped to a 64-bit key whose unsigned order is the numeric order of the
// doubles, and slice i holds the documents whose key has bit i set. Equality and range
// questions over a whole field then cost a fixed number of bitmap steps (at most 64, in
// practice max_bit + 1) however many distinct values the field holds, and a document's value
// can be read back from the slices it belongs to.
//
// The index is a plain value: copying it copies all 65 bitmaps. The writer mutates its own
// copy under the index write lock; published copies are never mutated.
#pragma once

#include <roaring/roaring.hh>

#include <array>
#include <cstdint>
#include <optional>

#include "core/util/bytes.h"

namespace quelvarn {

// Order-preserving key of a double: unsigned comparison of keys equals numeric comparison,
// and -0.0 shares the key of 0.0. NaN has no place in the order; callers never encode it.
uint64_t bsi_encode(double x);
// Inverse of bsi_encode (gives 0.0 back for -0.0).
double bsi_decode(uint64_t key);

struct NumericBsiIndex {
    static constexpr int kSlices = 64;

    // Slice i: documents whose key has bit i set (bit 0 least significant). A fixed-size
    // array, so no loaded or copied index can ever have a different slice count.
    std::array<Roaring, kSlices> slices;
    // Every document holding a value here; each slice is a subset of it.
    Roaring existence;
    // Bounds widened by insert and never narrowed by remove: they let range queries answer
    // "all" or "none" without touching a slice, and stay correct (if looser) after removals.
    uint64_t min_key = UINT64_MAX;
    uint64_t max_key = 0;
    // Highest bit set in any key ever inserted; slices above it are empty.
    uint8_t max_bit = 0;

    // A NaN is ignored. A document is inserted at most once: earlier bits are not cleared.
    void insert(uint32_t doc, double x);
    void remove(uint32_t doc);

    // Every answer is a subset of `candidates` and starts from existence ∩ candidates, so a
    // narrow candidate set keeps every intermediate bitmap small. NaN answers empty.
    Roaring equal_to(const Roaring& candidates, double x) const;
    Roaring greater_than(const Roaring& candidates, double x) const;
    // Strictly below an already encoded key, so that "less or equal" can ask for key + 1.
    Roaring less_than_encoded(uint64_t key, const Roaring& candidates) const;
    Roaring greater_or_equal(const Roaring& candidates, double x) const;
    Roaring less_or_equal(const Roaring& candidates, double x) const;

    std::optional<double> get_value(uint32_t doc) const;

    // For an index read from a file, whose bytes this process did not produce: recounts the
    // bitmaps' members and restores "each slice is a subset of existence" (the range walks
    // rely on both).
    void keep_slices_within_existence();

    // u64 slice count (64), each slice and then existence as a length-prefixed portable
    // bitmap, min_key and max_key as u64, max_bit as one byte.
    void serialize(ByteWriter& w) const;
    // Refuses (nullopt) a truncated or malformed index, a slice count other than 64 and a
    // max_bit above 63; the reader is then left wherever reading stopped and the caller abandons
    // the whole record.
    static std::optional<NumericBsiIndex> deserialize(ByteReader& r);
};

}  // namespace quelvarn
