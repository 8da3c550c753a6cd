// The ids of a bitmap as a vector, for comparisons in tests.
#pragma once

#include <cstdint>
#include <vector>

#include <roaring/roaring.hh>

namespace quelvarn::testing_support {

inline std::vector<uint32_t> ids_of(const Roaring& r) {
    std::vector<uint32_t> out;
    for (uint32_t v : r) out.push_back(v);
    return out;
}

}  // namespace quelvarn::testing_support
