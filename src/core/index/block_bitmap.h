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
// A view must never be changed: appending to it would mix containers it owns with ones it
// only borrows. Only the fold builds views, and published bases are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <roaring/roaring.hh>

#include "core/index/postings.h"

namespace quelvarn {

// One container of the bitmap library with its key, owned.
struct Block {
    void* container = nullptr;
    uint8_t typecode = 0;
    uint16_t key = 0;

    Block(void* c, uint8_t t, uint16_t k) : container(c), typecode(t), key(k) {}
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block();
};
using SharedBlock = std::shared_ptr<const Block>;

// A view over `blocks` (ascending keys) that keeps them alive.
SharedBitmap make_block_view(std::vector<SharedBlock> blocks);

// The blocks behind a view, or null when `bm` is an ordinary bitmap.
const std::vector<SharedBlock>* blocks_of(const SharedBitmap& bm);

// A view holding the ids of `head` followed by those of `tail`; no id of `tail` may lie below
// the last block of `head` (a null `head` is empty). Blocks of a view `head` are shared; the
// last one is merged with `tail`'s first when they share a key. With `steal`, the containers
// of `tail` move into the result and `tail` is left empty; otherwise they are copied.
SharedBitmap append_blocks(const SharedBitmap& head, Roaring& tail, bool steal);

}  // namespace quelvarn
