// Unsigned 64-bit arithmetic that stops at UINT64_MAX instead of wrapping. Budgets, sizes and
// counts derived from caller-supplied numbers use it: a wrapped sum would turn an oversized
// request into a small one and let it through.
#pragma once

#include <cstdint>
#include <limits>

namespace quelvarn {

inline constexpr uint64_t sat_add_u64(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

inline constexpr uint64_t sat_mul_u64(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace quelvarn
