// Postings and term-frequency maps, and the two primitive appends that every insertion uses.
//
// A postings map sends a term to the bitmap of documents containing it; a term-frequency map
// sends it to one u16 count per posting, in ascending id order (the k-th count belongs to the
// k-th smallest id of the term's bitmap in the same holder). Values are shared with
// published snapshots and are copied on write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <roaring/roaring.hh>

#include "core/util/cow.h"

namespace quelvarn {

using SharedBitmap = std::shared_ptr<Roaring>;
using TfList = std::vector<uint16_t>;
using SharedTfList = std::shared_ptr<TfList>;
using PostingsMap = absl::flat_hash_map<std::string, SharedBitmap>;
using TfMap = absl::flat_hash_map<std::string, SharedTfList>;

// The installed hash maps take their own string_view type for heterogeneous lookups.
inline absl::string_view key_view(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// Adds `id` to the term's bitmap, creating the entry or copying a shared bitmap first.
inline void append_posting(PostingsMap& map, std::string_view term, uint32_t id) {
    auto it = map.find(key_view(term));
    if (it == map.end()) {
        auto bm = std::make_shared<Roaring>();
        bm->add(id);
        map.emplace(std::string(term), std::move(bm));
        return;
    }
    make_mut(it->second).add(id);
}

// Pushes the document's count for the term, creating the entry or copying a shared list first.
inline void append_term_freq(TfMap& map, std::string_view term, uint16_t count) {
    auto it = map.find(key_view(term));
    if (it == map.end()) {
        map.emplace(std::string(term), std::make_shared<TfList>(1, count));
        return;
    }
    make_mut(it->second).push_back(count);
}

}  // namespace quelvarn
