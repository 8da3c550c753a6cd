// How many bytes an allocation of a given size really gets, for containers that size their
// room to use all of it (the rounding costs no memory).
#pragma once

#include <algorithm>
#include <cstddef>

namespace quelvarn {

// The usable bytes of an allocation of `bytes` with the platform's allocator: chunks come in
// 16-byte steps that keep 8 bytes for themselves, and none holds fewer than 24. With another
// allocator the figure may be off, which is harmless: callers allocate the size they then use.
inline size_t usable_allocation_size(size_t bytes) {
    return std::max<size_t>(24, ((bytes + 8 + 15) & ~size_t{15}) - 8);
}

}  // namespace quelvarn
