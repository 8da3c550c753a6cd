// Postings and term-frequency maps, and the two primitive appends that every insertion uses.
//
// A postings map sends a term to the bitmap of documents containing it; a term-frequency map
// sends it to one u16 count per posting, in ascending id order (the k-th count belongs to the
// k-th smallest id of the term's bitmap in the same holder). Values are shared with
// published snapshots and are copied on write.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <roaring/roaring.hh>

#include "core/util/cow.h"

namespace quelvarn {

using SharedBitmap = std::shared_ptr<Roaring>;

// One term's counts in ascending id order. Stored in fixed-size chunks that the writer shares
// with published snapshots: after a fold every list is shared with the new base, and appending
// must then copy only the last chunk, not a list as long as the store.
class TfList {
public:
    static constexpr size_t kChunk = 4096;

    TfList() = default;
    TfList(size_t n, uint16_t value) {
        for (size_t i = 0; i < n; ++i) push_back(value);
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint16_t operator[](size_t i) const { return (*chunks_[i / kChunk])[i % kChunk]; }
    // The counts of chunk `c` (ranks c * kChunk onwards), for walks that read many in order.
    const uint16_t* chunk_data(size_t c) const { return chunks_[c]->data(); }

    void push_back(uint16_t value) {
        if (size_ % kChunk == 0) chunks_.push_back(std::make_shared<std::vector<uint16_t>>());
        make_mut(chunks_.back()).push_back(value);
        ++size_;
    }

    // Appends `values` in order; only the last chunk is copied, when it is shared.
    void append(std::span<const uint16_t> values) {
        size_t i = 0;
        while (i < values.size()) {
            if (size_ % kChunk == 0) chunks_.push_back(std::make_shared<std::vector<uint16_t>>());
            std::vector<uint16_t>& last = make_mut(chunks_.back());
            const size_t take = std::min(kChunk - size_ % kChunk, values.size() - i);
            last.insert(last.end(), values.begin() + static_cast<ptrdiff_t>(i),
                        values.begin() + static_cast<ptrdiff_t>(i + take));
            i += take;
            size_ += take;
        }
    }

    // Prefetching only, in this order (each reads what the one before fetched): the slot of
    // the last chunk, the last chunk's vector, where the next count goes.
    const void* last_chunk_slot() const { return chunks_.empty() ? nullptr : &chunks_.back(); }
    const void* last_chunk() const { return chunks_.empty() ? nullptr : chunks_.back().get(); }
    const void* last_chunk_end() const {
        return chunks_.empty() ? nullptr : chunks_.back()->data() + chunks_.back()->size();
    }

    std::vector<uint16_t> to_vector() const {
        std::vector<uint16_t> out;
        out.reserve(size_);
        for (const auto& c : chunks_) out.insert(out.end(), c->begin(), c->end());
        return out;
    }

private:
    std::vector<std::shared_ptr<std::vector<uint16_t>>> chunks_;
    size_t size_ = 0;
};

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

// Pushes one count onto a list that published snapshots may share.
inline void append_term_freq_list(SharedTfList& list, uint16_t count) { make_mut(list).push_back(count); }

// Pushes the document's count for the term, creating the entry or copying a shared list first.
inline void append_term_freq(TfMap& map, std::string_view term, uint16_t count) {
    auto it = map.find(key_view(term));
    if (it == map.end()) {
        map.emplace(std::string(term), std::make_shared<TfList>(1, count));
        return;
    }
    append_term_freq_list(it->second, count);
}

}  // namespace quelvarn
