// Views over shared bitmap blocks, and the append that folds build them with.
#include "core/index/block_bitmap.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/util/alloc_size.h"

namespace quelvarn {

namespace {

// The deleter of a view's control block, which therefore holds the view itself and the
// blocks it points into: one allocation for all three. Releasing the view frees only its own
// arrays; the containers go with the last block reference. The view's arrays (container
// pointers, keys, type codes) for up to two blocks live here as well; a third block moves
// them to the heap.
struct BlockOwner {
    static constexpr int32_t kInlineSlots = 2;
    // First, next to the reference counts: a fold that appends in place reads only these.
    BlockList blocks;
    Roaring view;
    void* inline_containers[kInlineSlots] = {};
    uint16_t inline_keys[kInlineSlots] = {};
    uint8_t inline_typecodes[kInlineSlots] = {};

    explicit BlockOwner(BlockList b) : blocks(std::move(b)) {}
    BlockOwner(BlockOwner&& o) noexcept : blocks(std::move(o.blocks)), view(std::move(o.view)) {
        if (view.roaring.high_low_container.containers == o.inline_containers) {
            std::memcpy(inline_containers, o.inline_containers, sizeof(inline_containers));
            std::memcpy(inline_keys, o.inline_keys, sizeof(inline_keys));
            std::memcpy(inline_typecodes, o.inline_typecodes, sizeof(inline_typecodes));
            use_inline_arrays();
        }
    }
    BlockOwner& operator=(BlockOwner&&) = delete;
    ~BlockOwner() {
        // The containers belong to the blocks: take the view's arrays away before its own
        // destructor would free what they point to (or, inline, what it never allocated).
        roaring_array_t& ra = view.roaring.high_low_container;
        if (!arrays_inline()) ra_clear_without_containers(&ra);
        ra_init(&ra);
    }
    // The control block owns no pointer of its own (it is made from null): the view dies with
    // the deleter, when the control block goes.
    void operator()(std::nullptr_t) const noexcept {}

    bool arrays_inline() const { return view.roaring.high_low_container.containers == inline_containers; }
    // Points the view's (empty or just moved) arrays at the inline ones.
    void use_inline_arrays() {
        roaring_array_t& ra = view.roaring.high_low_container;
        ra.containers = inline_containers;
        ra.keys = inline_keys;
        ra.typecodes = inline_typecodes;
        ra.allocation_size = kInlineSlots;
    }
    // Room for `more` entries past the view's last. The library would grow inline arrays with
    // realloc and free, so they move to the heap here instead.
    void reserve_slots(int32_t more) {
        roaring_array_t& ra = view.roaring.high_low_container;
        if (ra.size + more <= ra.allocation_size) return;
        if (!arrays_inline()) {
            if (!extend_array(&ra, more)) throw std::bad_alloc();
            return;
        }
        roaring_array_t grown;
        if (!ra_init_with_capacity(&grown, static_cast<uint32_t>(std::max(2 * ra.allocation_size, ra.size + more)))) {
            throw std::bad_alloc();
        }
        const auto n = static_cast<size_t>(ra.size);
        std::memcpy(grown.containers, ra.containers, n * sizeof(void*));
        std::memcpy(grown.keys, ra.keys, n * sizeof(uint16_t));
        std::memcpy(grown.typecodes, ra.typecodes, n * sizeof(uint8_t));
        grown.size = ra.size;
        grown.flags = ra.flags;
        ra = grown;
    }
};

void* checked(void* container) {
    if (container == nullptr) throw std::bad_alloc();
    return container;
}

bitset_container_t* checked_bitset() {
    bitset_container_t* b = bitset_container_create();
    if (b == nullptr) throw std::bad_alloc();
    return b;
}

using OwnedBlocks = absl::InlinedVector<std::shared_ptr<Block>, 2>;

// The capacity to give an array container that must hold `needed` values and holds room for
// `current` now: geometric growth, rounded up to fill the allocator's chunk (16-byte steps
// with 8 bytes of its own, at least 24 usable), since the rounding costs no memory. Most
// terms are rare and gain a few ids per fold; a term's first array of one id thus has room
// for its next eleven instead of being reallocated at its second, third and fifth.
int32_t array_capacity_for(int32_t needed, int32_t current) {
    const int32_t grown = current < 64 ? current * 2 : current + current / 2;
    const auto want = static_cast<size_t>(std::max(needed, grown));
    const size_t usable = usable_allocation_size(want * sizeof(uint16_t));
    return static_cast<int32_t>(std::min<size_t>(usable / sizeof(uint16_t), DEFAULT_MAX_SIZE));
}

// Owned blocks holding the containers of `bm`: moved out of it (leaving it empty) or copied.
OwnedBlocks take_blocks(Roaring& bm, bool steal) {
    roaring_array_t& ra = bm.roaring.high_low_container;
    OwnedBlocks out;
    out.reserve(static_cast<size_t>(ra.size));
    if (!steal) {
        for (int32_t i = 0; i < ra.size; ++i) {
            void* c = checked(container_clone(ra.containers[i], ra.typecodes[i]));
            try {
                out.push_back(std::make_shared<Block>(c, ra.typecodes[i], ra.keys[i]));
            } catch (...) {
                container_free(c, ra.typecodes[i]);
                throw;
            }
        }
        return out;
    }
    // Allocate every block before moving anything, so a failure leaves `bm` whole.
    for (int32_t i = 0; i < ra.size; ++i) out.push_back(std::make_shared<Block>(nullptr, ra.typecodes[i], ra.keys[i]));
    for (int32_t i = 0; i < ra.size; ++i) out[static_cast<size_t>(i)]->container = ra.containers[i];
    ra_clear_without_containers(&ra);
    return out;
}

// Adds one id of the last block's key to it. The tail's ids all lie above the block's, so an
// array block grows at its end, geometrically, instead of being rebuilt by every fold. The
// block must be the view's alone.
void add_to_last_block(BlockList& blocks, roaring_array_t& v, uint32_t id) {
    Block& last = const_cast<Block&>(*blocks.back());
    if (last.typecode == ARRAY_CONTAINER_TYPE_CODE) {
        // Room first, so that the library never grows the array itself.
        auto& a = *static_cast<array_container_t*>(last.container);
        if (a.cardinality == a.capacity && a.cardinality < DEFAULT_MAX_SIZE) {
            last.grow_array(a, array_capacity_for(a.cardinality + 1, a.capacity));
        }
    }
    uint8_t type = last.typecode;
    void* next = checked(container_add(last.container, static_cast<uint16_t>(id & 0xFFFF), last.typecode, &type));
    if (next != last.container) last.free_container(last.container, last.typecode);
    last.container = next;
    last.typecode = type;
    v.containers[v.size - 1] = next;
    v.typecodes[v.size - 1] = type;
}

}  // namespace

Block::~Block() {
    if (container != nullptr) free_container(container, typecode);
}

void Block::free_container(void* c, uint8_t type) noexcept {
    if (c == &own_array) {
        // The library allocates and grows values with malloc.
        if (own_array.array != inline_values) std::free(own_array.array);
        own_array = array_container_t{};
    } else {
        container_free(c, type);
    }
}

void Block::grow_array(array_container_t& a, int32_t capacity) {
    const size_t bytes = static_cast<size_t>(capacity) * sizeof(uint16_t);
    if (a.array == inline_values) {
        auto* moved = static_cast<uint16_t*>(std::malloc(bytes));
        if (moved == nullptr) throw std::bad_alloc();
        std::memcpy(moved, inline_values, static_cast<size_t>(a.cardinality) * sizeof(uint16_t));
        a.array = moved;
    } else {
        void* grown = std::realloc(a.array, bytes);  // malloc'd by either
        if (grown == nullptr) throw std::bad_alloc();
        a.array = static_cast<uint16_t*>(grown);
    }
    a.capacity = capacity;
}

std::shared_ptr<Block> Block::with_array(uint16_t key, int32_t capacity) {
    auto block = std::make_shared<Block>(nullptr, ARRAY_CONTAINER_TYPE_CODE, key);
    if (capacity <= kInlineValues) {
        block->own_array.array = block->inline_values;
        capacity = kInlineValues;
    } else {
        auto* values = static_cast<uint16_t*>(std::malloc(static_cast<size_t>(capacity) * sizeof(uint16_t)));
        if (values == nullptr) throw std::bad_alloc();
        block->own_array.array = values;
    }
    block->own_array.capacity = capacity;
    block->own_array.cardinality = 0;
    block->container = &block->own_array;
    return block;
}

SharedBitmap make_block_view(BlockList blocks) {
    const SharedBitmap holder(nullptr, BlockOwner(std::move(blocks)));
    BlockOwner* owner = std::get_deleter<BlockOwner>(holder);
    roaring_array_t& ra = owner->view.roaring.high_low_container;
    const auto n = static_cast<int32_t>(owner->blocks.size());
    if (n <= BlockOwner::kInlineSlots) {
        owner->use_inline_arrays();
    } else if (!ra_init_with_capacity(&ra, static_cast<uint32_t>(n))) {
        throw std::bad_alloc();
    }
    for (const SharedBlock& b : owner->blocks) ra_append(&ra, b->key, b->container, b->typecode);
    return SharedBitmap(holder, &owner->view);
}

namespace {

// A block of exactly `ids` (all of one key): an array, or a bitset past an array's limit.
SharedBlock block_of(std::span<const uint32_t> ids) {
    const auto key = static_cast<uint16_t>(ids.front() >> 16);
    if (ids.size() <= DEFAULT_MAX_SIZE) {
        std::shared_ptr<Block> block = Block::with_array(key, array_capacity_for(static_cast<int32_t>(ids.size()), 0));
        array_container_t& a = block->own_array;
        for (uint32_t id : ids) a.array[a.cardinality++] = static_cast<uint16_t>(id & 0xFFFF);
        return block;
    }
    bitset_container_t* b = checked_bitset();
    for (uint32_t id : ids) bitset_container_add(b, static_cast<uint16_t>(id & 0xFFFF));
    try {
        return std::make_shared<Block>(b, BITSET_CONTAINER_TYPE_CODE, key);
    } catch (...) {
        container_free(b, BITSET_CONTAINER_TYPE_CODE);
        throw;
    }
}

}  // namespace

SharedBitmap make_single_block_view(std::span<const uint32_t> ids) {
    if (ids.empty()) return make_block_view({});
    if ((ids.back() >> 16) != (ids.front() >> 16)) throw std::logic_error("ids of a single-block view span several blocks");
    BlockList blocks;
    blocks.push_back(block_of(ids));
    return make_block_view(std::move(blocks));
}

const BlockList* blocks_of(const SharedBitmap& bm) {
    const BlockOwner* owner = std::get_deleter<BlockOwner>(bm);
    return owner == nullptr ? nullptr : &owner->blocks;
}

SharedBitmap append_blocks(const SharedBitmap& head, Roaring& tail, bool steal) {
    BlockList blocks;
    if (head) {
        if (const BlockList* shared = blocks_of(head)) {
            blocks.reserve(shared->size() + static_cast<size_t>(tail.roaring.high_low_container.size));
            blocks.assign(shared->begin(), shared->end());
        } else {
            for (auto& b : take_blocks(*head, false)) blocks.push_back(std::move(b));
        }
    }
    OwnedBlocks added = take_blocks(tail, steal);
    size_t from = 0;
    if (!added.empty() && !blocks.empty() && blocks.back()->key >= added.front()->key) {
        const Block& last = *blocks.back();
        const Block& first = *added.front();
        if (last.key != first.key) throw std::logic_error("appended ids lie below the bitmap's last block");
        uint8_t type = 0;
        void* merged = checked(container_or(last.container, last.typecode, first.container, first.typecode, &type));
        try {
            blocks.back() = std::make_shared<Block>(merged, type, last.key);  // not const: may grow in place
        } catch (...) {
            container_free(merged, type);
            throw;
        }
        from = 1;
    }
    for (size_t i = from; i < added.size(); ++i) blocks.push_back(std::move(added[i]));
    return make_block_view(std::move(blocks));
}

bool append_blocks_in_place(SharedBitmap& view, Roaring& tail, bool steal) {
    if (!sole_owner(view)) return false;
    BlockOwner* owner = std::get_deleter<BlockOwner>(view);
    if (owner == nullptr) return false;
    const roaring_array_t& t = tail.roaring.high_low_container;
    if (t.size == 0) return true;
    BlockList& blocks = owner->blocks;
    if (!blocks.empty() && blocks.back()->key > t.keys[0]) {
        throw std::logic_error("appended ids lie below the bitmap's last block");
    }
    const bool merges = !blocks.empty() && blocks.back()->key == t.keys[0];
    if (merges && !sole_owner(blocks.back())) return false;

    roaring_array_t& v = view->roaring.high_low_container;
    const auto more = static_cast<size_t>(t.size) - (merges ? 1 : 0);
    blocks.reserve(blocks.size() + more);
    owner->reserve_slots(static_cast<int32_t>(more));  // ra_append could not say it failed
    if (merges) {
        // The block is this view's alone (its only holder is `blocks`), so it may change.
        for (auto it = tail.begin(); it != tail.end() && (*it >> 16) == blocks.back()->key; ++it) {
            add_to_last_block(owner->blocks, v, *it);
        }
    }
    // The merged container came first; the rest are new blocks. Most folds add no block.
    if (merges && t.size == 1) return true;
    OwnedBlocks added = take_blocks(tail, steal);
    const size_t from = merges ? 1 : 0;
    for (size_t i = from; i < added.size(); ++i) {
        ra_append(&v, added[i]->key, added[i]->container, added[i]->typecode);
        blocks.push_back(std::move(added[i]));
    }
    return true;
}

bool append_ids_in_place(SharedBitmap& view, std::span<const uint32_t> ids) {
    if (ids.empty()) return true;
    if (!sole_owner(view)) return false;
    BlockOwner* owner = std::get_deleter<BlockOwner>(view);
    if (owner == nullptr || owner->blocks.empty()) return false;
    const SharedBlock& last = owner->blocks.back();
    const uint32_t key = ids.front() >> 16;
    if ((ids.back() >> 16) != key) return false;
    if (key > last->key) {
        // The ids open the next block (every term a fold reaches once per 65536 ids).
        BlockList& blocks = owner->blocks;
        roaring_array_t& v = view->roaring.high_low_container;
        blocks.reserve(blocks.size() + 1);
        owner->reserve_slots(1);  // ra_append could not say it failed
        SharedBlock block = block_of(ids);
        ra_append(&v, block->key, block->container, block->typecode);
        blocks.push_back(std::move(block));
        return true;
    }
    if (key != last->key || !sole_owner(last)) return false;
    // The usual fold adds a few ids at the end of an array or bitset block: do that directly
    // (the container stays where it is); anything else goes id by id through the library.
    Block& block = const_cast<Block&>(*last);
    if (block.typecode == ARRAY_CONTAINER_TYPE_CODE) {
        auto* a = static_cast<array_container_t*>(block.container);
        const auto n = static_cast<int32_t>(ids.size());
        if (a->cardinality + n <= DEFAULT_MAX_SIZE &&
            (a->cardinality == 0 || a->array[a->cardinality - 1] < static_cast<uint16_t>(ids.front() & 0xFFFF))) {
            if (a->capacity < a->cardinality + n) block.grow_array(*a, array_capacity_for(a->cardinality + n, a->capacity));
            for (uint32_t id : ids) a->array[a->cardinality++] = static_cast<uint16_t>(id & 0xFFFF);
            return true;
        }
    } else if (block.typecode == BITSET_CONTAINER_TYPE_CODE) {
        auto* b = static_cast<bitset_container_t*>(block.container);
        for (uint32_t id : ids) bitset_container_add(b, static_cast<uint16_t>(id & 0xFFFF));
        return true;
    }
    roaring_array_t& v = view->roaring.high_low_container;
    for (uint32_t id : ids) add_to_last_block(owner->blocks, v, id);
    return true;
}

void prefetch_view_control(const SharedBitmap& view) {
    // The standard library keeps the control block's address right after the stored pointer;
    // with one that does not, this fetches something useless and nothing else. A view's
    // control block holds the view and its block list: two lines.
    static_assert(sizeof(SharedBitmap) == 2 * sizeof(void*));
    const void* words[2];
    std::memcpy(static_cast<void*>(words), static_cast<const void*>(&view), sizeof(words));
    __builtin_prefetch(words[1]);
    __builtin_prefetch(static_cast<const char*>(words[1]) + 64);
}

void prefetch_last_block(const SharedBitmap& view) {
    if (const BlockList* blocks = blocks_of(view); blocks != nullptr && !blocks->empty()) {
        __builtin_prefetch(blocks->back().get());
    }
}

void prefetch_last_container(const SharedBitmap& view) {
    if (const BlockList* blocks = blocks_of(view); blocks != nullptr && !blocks->empty()) {
        __builtin_prefetch(blocks->back()->container);
    }
}

void prefetch_last_values(const SharedBitmap& view) {
    const BlockList* blocks = blocks_of(view);
    if (blocks == nullptr || blocks->empty() || blocks->back()->typecode != ARRAY_CONTAINER_TYPE_CODE) return;
    const auto* a = static_cast<const array_container_t*>(blocks->back()->container);
    __builtin_prefetch(a->array + a->cardinality);
}

}  // namespace quelvarn
