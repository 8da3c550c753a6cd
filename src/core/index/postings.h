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
#include <absl/container/inlined_vector.h>
#include <roaring/roaring.hh>

#include "core/util/cow.h"

namespace quelvarn {

using SharedBitmap = std::shared_ptr<Roaring>;

// One term's counts in ascending id order, in chunks of kChunk counts. A copy of a list
// shares its chunks, and appending to a copy writes into the shared last chunk in place when
// it has room and nothing was written past this list's end: every other holder of the chunk
// reads only below its own size, so what it shows never changes. After a fold every list is
// shared with the published base, and appending then costs no copy at all, except when the
// last chunk is full or another copy wrote past this one first. A list of at most kSmall
// counts has no chunk: the counts are part of the list, and a copy has its own.
class TfList {
public:
    static constexpr size_t kChunk = 4096;
    // Most terms are rare: a list of this many counts keeps them inside itself, no chunk at all.
    static constexpr size_t kSmall = 6;

    TfList() = default;
    TfList(size_t n, uint16_t value) {
        for (size_t i = 0; i < n; ++i) push_back(value);
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint16_t operator[](size_t i) const { return chunk_data(i / kChunk)[i % kChunk]; }
    // The counts of chunk `c` (ranks c * kChunk onwards), for walks that read many in order.
    const uint16_t* chunk_data(size_t c) const { return chunks_.empty() ? small_ : chunks_[c]->data; }

    void push_back(uint16_t value) { append(std::span<const uint16_t>(&value, 1)); }

    // Appends `values` in order.
    void append(std::span<const uint16_t> values) {
        if (chunks_.empty()) {
            if (size_ + values.size() <= kSmall) {
                std::copy(values.begin(), values.end(), small_ + size_);
                size_ += static_cast<uint32_t>(values.size());
                return;
            }
            if (size_ != 0) spill_small();
        }
        size_t i = 0;
        while (i < values.size()) {
            const size_t have = size_ % kChunk;
            const size_t take = std::min(kChunk - have, values.size() - i);
            Chunk* last = have == 0 ? start_chunk(take) : room_for(have, have + take);
            std::copy_n(values.begin() + static_cast<ptrdiff_t>(i), take, last->data + have);
            last->written = static_cast<uint32_t>(have + take);
            i += take;
            size_ += static_cast<uint32_t>(take);
        }
    }

    // Prefetching only, in this order (each reads what the one before fetched): the slot of
    // the last chunk, the last chunk, where the next count goes.
    const void* last_chunk_slot() const { return chunks_.empty() ? nullptr : &chunks_.back(); }
    const void* last_chunk() const { return chunks_.empty() ? nullptr : chunks_.back().get(); }
    const void* last_chunk_end() const {
        return chunks_.empty() ? nullptr : chunks_.back()->data + chunks_.back()->written;
    }

    std::vector<uint16_t> to_vector() const {
        if (chunks_.empty()) return {small_, small_ + size_};
        std::vector<uint16_t> out;
        out.reserve(size_);
        for (size_t c = 0; c < chunks_.size(); ++c) {
            const size_t n = std::min(kChunk, size_ - c * kChunk);
            out.insert(out.end(), chunks_[c]->data, chunks_[c]->data + n);
        }
        return out;
    }

private:
    // Counts written by the writer's lists; `written` is read and changed by the writer only.
    // The few counts of a rare term stay inside the chunk's own allocation.
    struct Chunk {
        static constexpr uint32_t kInline = 8;
        uint16_t* data = inline_counts;  // inline_counts or heap
        std::unique_ptr<uint16_t[]> heap;
        uint32_t capacity = kInline;
        uint32_t written = 0;  // counts any list sharing the chunk has put into it
        uint16_t inline_counts[kInline];

        Chunk() = default;
        Chunk(const Chunk&) = delete;  // `data` may point into the chunk itself
        Chunk& operator=(const Chunk&) = delete;
    };

    static size_t capacity_for(size_t need) {
        return need <= Chunk::kInline ? Chunk::kInline : std::min(kChunk, 2 * need);
    }
    // An empty chunk with room for `need` counts.
    static std::shared_ptr<Chunk> new_chunk(size_t need) {
        const size_t capacity = capacity_for(need);
        auto fresh = std::make_shared<Chunk>();
        if (capacity > Chunk::kInline) {
            fresh->heap = std::make_unique_for_overwrite<uint16_t[]>(capacity);
            fresh->data = fresh->heap.get();
        }
        fresh->capacity = static_cast<uint32_t>(capacity);
        return fresh;
    }

    // A new last chunk for `need` counts. It is made before the list takes it, so running out
    // of memory leaves the list as it was (readers of a folded base may be reading it next).
    Chunk* start_chunk(size_t need) {
        chunks_.push_back(new_chunk(need));
        return chunks_.back().get();
    }

    // The last chunk, ready for counts [have, need) with have > 0: this list's own when the
    // shared one is full or holds counts another list wrote past `have`. What can fail comes
    // before the list changes.
    Chunk* room_for(size_t have, size_t need) {
        std::shared_ptr<Chunk>& last = chunks_.back();
        // In place when no list wrote past this one (the usual append, decided without the
        // reference count, which lives on another cache line), or none but this one holds it.
        if (need <= last->capacity && last->written == have) return last.get();
        // Asked once: another holder may let go of the chunk at any moment, and both uses
        // below must agree on the answer.
        const bool alone = sole_owner(last);
        if (need <= last->capacity && alone) return last.get();
        // A chunk no other list holds, so no reader can, grows where it is.
        if (alone) {
            // Only a chunk that ran out of room gets here (see above), so it moves to the heap.
            const size_t capacity = capacity_for(need);
            auto heap = std::make_unique_for_overwrite<uint16_t[]>(capacity);
            std::copy_n(last->data, have, heap.get());
            last->heap = std::move(heap);
            last->data = last->heap.get();
            last->capacity = static_cast<uint32_t>(capacity);
        } else {
            auto fresh = new_chunk(need);
            std::copy_n(last->data, have, fresh->data);
            last = std::move(fresh);
        }
        last->written = static_cast<uint32_t>(have);
        return last.get();
    }

    // The small counts move into a first chunk of this list's own.
    void spill_small() {
        static_assert(kSmall <= Chunk::kInline);
        auto first = new_chunk(size_);
        std::copy_n(small_, size_, first->data);
        first->written = size_;
        chunks_.push_back(std::move(first));  // the first reference is inline: cannot fail
    }

    // Lists past the small ones have a single chunk mostly, kept inline.
    absl::InlinedVector<std::shared_ptr<Chunk>, 1> chunks_;
    uint32_t size_ = 0;
    uint16_t small_[kSmall] = {};  // the counts while there is no chunk
};

using PostingsMap = absl::flat_hash_map<std::string, SharedBitmap>;
// Lists are held by value: a copy of a map copies each list, which shares the chunks, so the
// lists themselves need no sharing (and cost no allocation of their own).
using TfMap = absl::flat_hash_map<std::string, TfList>;

// The installed hash maps take their own string_view type for heterogeneous lookups.
inline absl::string_view key_view(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace quelvarn
