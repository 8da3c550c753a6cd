// Postings and term-frequency maps, and the two primitive appends that every insertion uses.
//
// A postings map sends a term to the bitmap of documents containing it; a term-frequency map
// sends it to one u16 count per posting, in ascending id order (the k-th count belongs to the
// k-th smallest id of the term's bitmap in the same holder). Values are shared with
// published snapshots and are copied on write.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <roaring/roaring.hh>

#include "core/util/alloc_size.h"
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
    const uint16_t* chunk_data(size_t c) const { return chunks_.empty() ? small_ : chunks_[c]->data(); }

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
            std::copy_n(values.begin() + static_cast<ptrdiff_t>(i), take, last->data() + have);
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
        return chunks_.empty() ? nullptr : chunks_.back()->data() + chunks_.back()->written;
    }

    std::vector<uint16_t> to_vector() const {
        if (chunks_.empty()) return {small_, small_ + size_};
        std::vector<uint16_t> out;
        out.reserve(size_);
        for (size_t c = 0; c < chunks_.size(); ++c) {
            const size_t n = std::min(kChunk, size_ - c * kChunk);
            out.insert(out.end(), chunks_[c]->data(), chunks_[c]->data() + n);
        }
        return out;
    }

private:
    // Counts written by the writer's lists, stored right after this header in one allocation
    // that also holds the reference count (no separate control block), so a short chunk's next
    // count is on the header's line. `written` is read and changed by the writer only.
    struct Chunk {
        std::atomic<uint32_t> refs{1};
        uint32_t capacity = 0;
        uint32_t written = 0;  // counts any list sharing the chunk has put into it
        uint16_t* data() { return reinterpret_cast<uint16_t*>(this + 1); }
        const uint16_t* data() const { return reinterpret_cast<const uint16_t*>(this + 1); }
    };
    static_assert(alignof(Chunk) >= alignof(uint16_t) && sizeof(Chunk) % alignof(uint16_t) == 0);

    // A counted reference to a chunk; copies share it.
    class ChunkRef {
    public:
        explicit ChunkRef(Chunk* c) noexcept : c_(c) {}  // takes the chunk's first reference
        ChunkRef(const ChunkRef& o) noexcept : c_(o.c_) {
            if (c_ != nullptr) c_->refs.fetch_add(1, std::memory_order_relaxed);
        }
        ChunkRef(ChunkRef&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
        ChunkRef& operator=(ChunkRef o) noexcept {
            std::swap(c_, o.c_);
            return *this;
        }
        ~ChunkRef() {
            // Every holder's reads of the counts happen before the last one frees them.
            if (c_ != nullptr && c_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                c_->~Chunk();
                ::operator delete(c_);
            }
        }
        Chunk* get() const { return c_; }
        Chunk* operator->() const { return c_; }
        // Whether this is the only reference, so that the writer may change the chunk: other
        // holders released theirs with an acq_rel decrement, which the acquire load pairs with.
        // A count of 1 cannot rise again unless the asking thread copies the reference.
        bool alone() const { return c_->refs.load(std::memory_order_acquire) == 1; }

    private:
        Chunk* c_;
    };

    // Room for `need` counts, rounded up to fill the allocator's chunk.
    static size_t capacity_for(size_t need) {
        const size_t want = need <= 8 ? 8 : std::min(kChunk, 2 * need);
        const size_t usable = usable_allocation_size(sizeof(Chunk) + want * sizeof(uint16_t));
        return std::min(kChunk, (usable - sizeof(Chunk)) / sizeof(uint16_t));
    }
    // An empty chunk with room for `need` counts.
    static ChunkRef new_chunk(size_t need) {
        const size_t capacity = capacity_for(need);
        void* mem = ::operator new(sizeof(Chunk) + capacity * sizeof(uint16_t));
        auto* fresh = new (mem) Chunk();
        fresh->capacity = static_cast<uint32_t>(capacity);
        return ChunkRef(fresh);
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
        ChunkRef& last = chunks_.back();
        // In place when no list wrote past this one (the usual append, decided without the
        // reference count, which other threads' copies keep changing), or none but this one
        // holds it.
        if (need <= last->capacity && (last->written == have || last.alone())) return last.get();
        // A bigger chunk, or one of this list's own: the counts so far move into it.
        ChunkRef fresh = new_chunk(need);
        std::copy_n(last->data(), have, fresh->data());
        fresh->written = static_cast<uint32_t>(have);
        last = std::move(fresh);
        return last.get();
    }

    // The small counts move into a first chunk of this list's own.
    void spill_small() {
        ChunkRef first = new_chunk(size_);
        std::copy_n(small_, size_, first->data());
        first->written = size_;
        chunks_.push_back(std::move(first));  // the first reference is inline: cannot fail
    }

    // Lists past the small ones have a single chunk mostly, kept inline.
    absl::InlinedVector<ChunkRef, 1> chunks_;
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
