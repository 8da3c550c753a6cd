// Posting bitmaps of a base whose 65536-id blocks are shared between generations.
//
// Ids only grow, so folding a delta into a base changes at most the last block of each term
// the delta touched and adds blocks after it; every earlier block stays as it was. A base's
// bitmap is therefore a view: an ordinary Roaring whose container pointers point into
// reference-counted blocks, all but the last of them usually shared with the previous base's
// bitmap of the same term. A fold costs what the delta holds, not what the store holds, and
// readers use the view as any const Roaring (every const operation of the library only reads
// containers; results it builds own copies).
//
// A view is never changed while anything else can reach it: only the fold builds views, and a
// published base is immutable. A fold that owns a view outright may extend it in place.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <roaring/roaring.hh>

#include "core/index/postings.h"

namespace quelvarn {

// One container of the bitmap library with its key, owned.
struct Block {
    void* container = nullptr;
    uint8_t typecode = 0;
    uint16_t key = 0;
    // An array container built here lives inside the block (`container` then points at it):
    // one allocation and one dependent load less per block. Containers taken over from the
    // library's own bitmaps stay separate allocations.
    array_container_t own_array{};
    // The values of such an array while they fit: most terms are rare, so most blocks hold a
    // few ids, and these make the block one allocation instead of two (the room costs less
    // than the separate allocation did) and put an append's values on the block's own lines.
    // Past it the values move to the heap, where the library may grow and free them. Blocks
    // holding a library container carry the unused room too (80 bytes instead of 64 with the
    // allocator's rounding); they are the few: merges, bitsets, taken-over bitmaps.
    static constexpr int32_t kInlineValues = 12;
    uint16_t inline_values[kInlineValues];

    Block(void* c, uint8_t t, uint16_t k) : container(c), typecode(t), key(k) {}
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block();

    // A block whose container is an empty array of `capacity` values inside it.
    static std::shared_ptr<Block> with_array(uint16_t key, int32_t capacity);
    // Frees `c` of type `type`, this block's container now or before (the library may have
    // replaced it), wherever it lives.
    void free_container(void* c, uint8_t type) noexcept;
    // Gives the array container `a` (this block's own or one the library made) room for
    // `capacity` values. Unlike the library's grow, a failure leaves the array as it was
    // (readers of a folded base may be reading it next).
    void grow_array(array_container_t& a, int32_t capacity);
};
using SharedBlock = std::shared_ptr<const Block>;
// Most terms are rare and have ids in one or two blocks only, so the first two blocks'
// references live in the view's own allocation.
using BlockList = absl::InlinedVector<SharedBlock, 2>;

// A view over `blocks` (ascending keys) that keeps them alive. The view, its block list and
// its reference counts are one allocation.
SharedBitmap make_block_view(BlockList blocks);

// The blocks behind a view, or null when `bm` is an ordinary bitmap.
const BlockList* blocks_of(const SharedBitmap& bm);

// A view holding ascending `ids`, all of one block, built directly (no intermediate bitmap):
// the first fold of a new term.
SharedBitmap make_single_block_view(std::span<const uint32_t> ids);

// A view holding the ids of `head` followed by those of `tail`; no id of `tail` may lie below
// the last block of `head` (a null `head` is empty). Blocks of a view `head` are shared; the
// last one is merged with `tail`'s first when they share a key. With `steal`, the containers
// of `tail` move into the result and `tail` is left empty; otherwise they are copied.
SharedBitmap append_blocks(const SharedBitmap& head, Roaring& tail, bool steal);

// The same append made to the view itself, when nothing else holds the view or the block it
// would merge into (the fold of a base no reader can reach). Returns false, changing nothing,
// when that does not hold.
bool append_blocks_in_place(SharedBitmap& view, Roaring& tail, bool steal);

// Adds ascending `ids`, all inside the view's last block, to that block in place, under the
// same conditions. Returns false, changing nothing, when they do not hold.
bool append_ids_in_place(SharedBitmap& view, std::span<const uint32_t> ids);

// What appending to a view's last block reads lies a chain of loads deep: the view (whose
// control block holds its block list), the last block, its container, the container's values.
// A loop over many views can start fetching each link some iterations ahead, the view first
// (`prefetch_view_control`), then these in order; every step reads only what the step before
// brought in. The view's own slot arrays are not on the way: the append reads the block.
void prefetch_view_control(const SharedBitmap& view);
void prefetch_last_block(const SharedBitmap& view);
void prefetch_last_container(const SharedBitmap& view);
void prefetch_last_values(const SharedBitmap& view);

}  // namespace quelvarn
