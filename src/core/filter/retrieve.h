// Reading out whole documents that a filter selected, optionally bounded by a result-memory
// budget that is checked from stored lengths before each document is read, so an oversized
// request fails before it pulls large texts into memory.
//
// The caller holds the CoreIndex read lock for the whole call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <roaring/roaring.hh>

#include "core/index/core_index.h"
#include "core/util/error.h"

namespace quelvarn {

struct RetrievedItem {
    std::string id;
    std::string content;
    std::string title;     // "" when the document has none
    std::string metadata;  // "{}" when the document has none
};

// The documents of `matches` in ascending internal id (insertion) order. Each costs 4 bytes
// per byte of id, content and title, its metadata weight, and 256 more; past
// `max_result_bytes` the call fails with ValueError "retrieve result exceeds max_result_bytes"
// and returns nothing.
Result<std::vector<RetrievedItem>> retrieve_items(const CoreIndex& core, const Roaring& matches,
                                                  std::optional<uint64_t> max_result_bytes);

}  // namespace quelvarn
