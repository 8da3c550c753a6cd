// Key encoding, maintenance, comparisons and serialization of the numeric bit-sliced index.
#include "core/filter/bsi.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace quelvarn {

namespace {

constexpr uint64_t kSignBit = 0x8000000000000000ULL;

// Number of significant bits of a key (0 for key 0).
int bit_length(uint64_t key) { return 64 - std::countl_zero(key); }

bool bit_at(uint64_t key, int i) { return (key >> i) & 1U; }

// The loops index slices by max_bit. Insert and deserialize both keep it at most 63, but the
// members are public, so the clamp makes an out-of-range slice index impossible rather than
// merely unlikely.
int top_bit_of(uint8_t max_bit) { return std::min<int>(max_bit, NumericBsiIndex::kSlices - 1); }

// Every slice is a subset of `existence`, so one of the same size holds every document with a
// value. Such slices are common (the sign and exponent bits of values of one magnitude), and
// like empty ones they tell no documents apart: the walks below settle them without touching
// the documents still in play.
bool is_full(const Roaring& slice, uint64_t existing) { return slice.cardinality() == existing; }

}  // namespace

uint64_t bsi_encode(double x) {
    if (x == 0.0) x = 0.0;  // folds -0.0 into 0.0 so both share one key
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    // Non-negative doubles already order like their bit patterns, so setting the top bit
    // lifts them above every negative. Negative patterns grow with magnitude, so flipping
    // every bit reverses them and clears the top bit.
    return (bits & kSignBit) ? ~bits : (bits ^ kSignBit);
}

double bsi_decode(uint64_t key) {
    const uint64_t bits = (key & kSignBit) ? (key ^ kSignBit) : ~key;
    return std::bit_cast<double>(bits);
}

void NumericBsiIndex::insert(uint32_t doc, double x) {
    if (std::isnan(x)) return;
    existence.add(doc);
    const uint64_t key = bsi_encode(x);
    min_key = std::min(min_key, key);
    max_key = std::max(max_key, key);
    if (key != 0) max_bit = std::max<uint8_t>(max_bit, static_cast<uint8_t>(bit_length(key) - 1));
    for (uint64_t rest = key; rest != 0; rest &= rest - 1) slices[std::countr_zero(rest)].add(doc);
}

void NumericBsiIndex::remove(uint32_t doc) {
    existence.remove(doc);
    for (Roaring& s : slices) s.remove(doc);
}

Roaring NumericBsiIndex::equal_to(const Roaring& candidates, double x) const {
    if (std::isnan(x)) return Roaring();
    const uint64_t key = bsi_encode(x);
    const int top = top_bit_of(max_bit);
    // No stored key has a bit above max_bit, so such a key matches nothing.
    if (bit_length(key) - 1 > top) return Roaring();
    Roaring eq = existence & candidates;
    const uint64_t existing = existence.cardinality();
    for (int i = 0; i <= top; ++i) {
        const Roaring& s = slices[i];
        if (s.isEmpty()) {
            if (bit_at(key, i)) return Roaring();
            continue;
        }
        if (is_full(s, existing)) {
            if (!bit_at(key, i)) return Roaring();
            continue;
        }
        if (bit_at(key, i))
            eq &= s;
        else
            eq -= s;
        if (eq.isEmpty()) break;
    }
    return eq;
}

Roaring NumericBsiIndex::greater_than(const Roaring& candidates, double x) const {
    if (std::isnan(x)) return Roaring();
    const uint64_t key = bsi_encode(x);
    if (key >= max_key) return Roaring();
    if (key < min_key) return existence & candidates;

    // Walk from the top bit down, keeping `eq` as the documents whose key agrees with `key`
    // on every bit seen so far. Where `key` has a 0 and a document a 1, that document is
    // greater whatever its lower bits are.
    Roaring above;
    Roaring eq = existence & candidates;
    const uint64_t existing = existence.cardinality();
    const int top = std::max(top_bit_of(max_bit) + 1, bit_length(key)) - 1;
    for (int i = top; i >= 0 && !eq.isEmpty(); --i) {
        const Roaring& s = slices[i];
        const bool b = bit_at(key, i);
        if (s.isEmpty()) {
            if (b) eq = Roaring();
        } else if (is_full(s, existing)) {
            if (!b) {
                above |= eq;
                eq = Roaring();
            }
        } else if (b) {
            eq &= s;
        } else {
            above |= eq & s;
            eq -= s;
        }
    }
    return above;
}

Roaring NumericBsiIndex::less_than_encoded(uint64_t key, const Roaring& candidates) const {
    if (key <= min_key) return Roaring();
    if (key > max_key) return existence & candidates;

    // Mirror of greater_than: where `key` has a 1 and a document a 0, the document is less.
    Roaring below;
    Roaring eq = existence & candidates;
    const uint64_t existing = existence.cardinality();
    const int top = std::max(bit_length(key), top_bit_of(max_bit) + 1) - 1;
    for (int i = top; i >= 0 && !eq.isEmpty(); --i) {
        const Roaring& s = slices[i];
        const bool b = bit_at(key, i);
        if (s.isEmpty()) {
            if (b) {
                below |= eq;
                eq = Roaring();
            }
        } else if (is_full(s, existing)) {
            if (!b) eq = Roaring();
        } else if (b) {
            below |= eq - s;
            eq &= s;
        } else {
            eq -= s;
        }
    }
    return below;
}

Roaring NumericBsiIndex::greater_or_equal(const Roaring& candidates, double x) const {
    if (std::isnan(x)) return Roaring();
    Roaring ge = existence & candidates;
    ge -= less_than_encoded(bsi_encode(x), candidates);
    return ge;
}

Roaring NumericBsiIndex::less_or_equal(const Roaring& candidates, double x) const {
    if (std::isnan(x)) return Roaring();
    const uint64_t key = bsi_encode(x);
    // key + 1 would wrap to 0; nothing lies above the all-ones key.
    if (key == UINT64_MAX) return existence & candidates;
    return less_than_encoded(key + 1, candidates);
}

void NumericBsiIndex::keep_slices_within_existence() {
    // A stored bitmap states the member count of each dense block in its header, and reading
    // takes it on trust; the range walks compare counts, so they are recounted from the bits.
    roaring_bitmap_repair_after_lazy(&existence.roaring);
    for (Roaring& s : slices) {
        roaring_bitmap_repair_after_lazy(&s.roaring);
        if (!s.isSubset(existence)) s &= existence;
    }
}

std::optional<double> NumericBsiIndex::get_value(uint32_t doc) const {
    if (!existence.contains(doc)) return std::nullopt;
    uint64_t key = 0;
    for (int i = 0; i < kSlices; ++i)
        if (slices[i].contains(doc)) key |= uint64_t{1} << i;
    return bsi_decode(key);
}

void NumericBsiIndex::serialize(ByteWriter& w) const {
    w.put_u64(kSlices);
    for (const Roaring& s : slices) w.put_bitmap(s);
    w.put_bitmap(existence);
    w.put_u64(min_key);
    w.put_u64(max_key);
    w.put_u8(max_bit);
}

std::optional<NumericBsiIndex> NumericBsiIndex::deserialize(ByteReader& r) {
    // Only a damaged or foreign file can hold another slice count; padding or truncating
    // it would silently change answers, so the index is refused instead.
    uint64_t count;
    if (!r.get_u64(count) || count != kSlices) return std::nullopt;
    NumericBsiIndex idx;
    for (Roaring& s : idx.slices)
        if (!r.get_bitmap(s)) return std::nullopt;
    if (!r.get_bitmap(idx.existence) || !r.get_u64(idx.min_key) || !r.get_u64(idx.max_key) ||
        !r.get_u8(idx.max_bit))
        return std::nullopt;
    if (idx.max_bit >= kSlices) return std::nullopt;
    idx.keep_slices_within_existence();
    return idx;
}

}  // namespace quelvarn
