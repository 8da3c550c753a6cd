// Ascending walks over a bitmap's members that read them a batch at a time: the per-element
// cost of the bitmap's C++ iterator dominates loops that do little per document.
#pragma once

#include <cstdint>

#include <roaring/roaring.hh>

namespace quelvarn {

// Calls fn(doc) for every member, or until fn returns false; returns whether it ran to the end.
template <class F>
bool for_each_doc_while(const Roaring& bitmap, F&& fn) {
    constexpr uint32_t kBatch = 256;
    uint32_t batch[kBatch];
    roaring_uint32_iterator_t it;
    roaring_init_iterator(&bitmap.roaring, &it);
    while (true) {
        const uint32_t n = roaring_read_uint32_iterator(&it, batch, kBatch);
        for (uint32_t i = 0; i < n; ++i)
            if (!fn(batch[i])) return false;
        if (n < kBatch) return true;
    }
}

// Calls fn(doc) for every member.
template <class F>
void for_each_doc(const Roaring& bitmap, F&& fn) {
    for_each_doc_while(bitmap, [&](uint32_t doc) {
        fn(doc);
        return true;
    });
}

}  // namespace quelvarn
