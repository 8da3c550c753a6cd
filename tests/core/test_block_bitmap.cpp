// Views over shared bitmap blocks: contents, sharing with earlier views, and that every
// const use of a view behaves as on an ordinary bitmap.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "bitmap_ids.h"
#include "core/index/block_bitmap.h"
#include "core/search/rank_cursor.h"

using namespace quelvarn;

using testing_support::ids_of;

TEST(BlockBitmap, AppendsShareEarlierBlocksAndLeaveEarlierViewsAlone) {
    std::mt19937 rng(7);
    std::set<uint32_t> expected;
    std::vector<SharedBitmap> views;
    std::vector<std::vector<uint32_t>> contents;
    SharedBitmap head;
    uint32_t next = 0;
    // Tails of varying density, some inside the last block, some spanning several blocks,
    // so array, bitset and merged containers all occur.
    for (int round = 0; round < 12; ++round) {
        Roaring tail;
        const uint32_t span = (round % 3 == 0) ? 150000 : 9000;
        const uint32_t every = (round % 4 == 1) ? 1 : 1 + rng() % 40;
        for (uint32_t id = next; id < next + span; id += every) {
            tail.add(id);
            expected.insert(id);
        }
        next += span;
        const bool steal = round % 2 == 0;
        SharedBitmap extended = append_blocks(head, tail, steal);
        if (steal) EXPECT_TRUE(tail.isEmpty());
        if (!steal) EXPECT_FALSE(tail.isEmpty());
        ASSERT_NE(blocks_of(extended), nullptr);
        if (head) {
            const auto& before = *blocks_of(head);
            const auto& after = *blocks_of(extended);
            ASSERT_GE(after.size(), before.size());
            for (size_t i = 0; i + 1 < before.size(); ++i) EXPECT_EQ(before[i], after[i]) << "block " << i;
        }
        head = extended;
        views.push_back(head);
        contents.emplace_back(expected.begin(), expected.end());
    }
    for (size_t i = 0; i < views.size(); ++i) EXPECT_EQ(ids_of(*views[i]), contents[i]) << "view " << i;
    views.erase(views.begin(), views.end() - 1);  // earlier views go; shared blocks stay alive
    EXPECT_EQ(ids_of(*head), contents.back());
}

TEST(BlockBitmap, ConstOperationsMatchAnOrdinaryBitmap) {
    Roaring plain;
    for (uint32_t id = 0; id < 300000; id += 3) plain.add(id);
    for (uint32_t id = 300000; id < 310000; ++id) plain.add(id);
    Roaring first;
    Roaring second;
    // Split inside a block so the append merges two containers.
    for (uint32_t id : plain) (id < 100000 ? first : second).add(id);
    SharedBitmap view = append_blocks(append_blocks(nullptr, first, false), second, false);
    EXPECT_EQ(*view, plain);
    EXPECT_EQ(view->cardinality(), plain.cardinality());
    Roaring other;
    for (uint32_t id = 0; id < 320000; id += 7) other.add(id);
    EXPECT_EQ(*view & other, plain & other);
    EXPECT_EQ(*view | other, plain | other);
    EXPECT_EQ(other - *view, other - plain);
    Roaring acc;
    acc |= *view;  // an empty left side copies the right one
    EXPECT_EQ(acc, plain);
    Roaring copy(*view);
    copy.add(5000000);
    EXPECT_FALSE(view->contains(5000000));
    RankCursor cursor(*view);
    for (uint32_t id : {0u, 3u, 4u, 99999u, 100002u, 299997u, 300001u, 309999u}) {
        uint64_t rank = 0;
        EXPECT_EQ(cursor.seek(id, rank), plain.contains(id)) << id;
        if (plain.contains(id)) EXPECT_EQ(rank, plain.rank(id)) << id;
    }
}

TEST(BlockBitmap, RefusesIdsBelowTheLastBlock) {
    Roaring high;
    high.add(200000);
    SharedBitmap head = append_blocks(nullptr, high, false);
    Roaring low;
    low.add(5);
    EXPECT_THROW(append_blocks(head, low, false), std::logic_error);
    EXPECT_EQ(ids_of(*head), std::vector<uint32_t>{200000});
}

TEST(BlockBitmap, InPlaceAppendOnlyWhenNothingElseHoldsTheViewOrItsLastBlock) {
    Roaring first;
    for (uint32_t id = 0; id < 70000; id += 5) first.add(id);
    SharedBitmap view = append_blocks(nullptr, first, false);
    Roaring expected = first;

    // Held twice: refused, nothing changes.
    SharedBitmap other_holder = view;
    Roaring tail;
    tail.add(70001);
    EXPECT_FALSE(append_blocks_in_place(view, tail, true));
    EXPECT_EQ(tail.cardinality(), 1u);
    other_holder.reset();

    // A second view shares the last block: refused as well.
    Roaring empty;
    SharedBitmap sibling = append_blocks(view, empty, false);
    EXPECT_FALSE(append_blocks_in_place(view, tail, true));
    sibling.reset();

    // Alone: merged into the last block and extended by new blocks, as an ordinary union.
    for (uint32_t id = 70001; id < 140000; id += 2) tail.add(id);
    expected |= tail;
    EXPECT_TRUE(append_blocks_in_place(view, tail, true));
    EXPECT_TRUE(tail.isEmpty());
    EXPECT_EQ(*view, expected);
    EXPECT_EQ(blocks_of(view)->size(), view->roaring.high_low_container.size);
    Roaring more;
    for (uint32_t id = 140000; id < 140100; ++id) more.add(id);
    expected |= more;
    EXPECT_TRUE(append_blocks_in_place(view, more, false));
    EXPECT_EQ(*view, expected);
}

TEST(BlockBitmap, IdsAddedInPlaceGrowAnArrayBlockIntoABitsetOne) {
    Roaring first;
    for (uint32_t id = 65536; id < 65536 + 40; id += 4) first.add(id);
    std::vector<uint32_t> first_ids(first.cardinality());
    first.toUint32Array(first_ids.data());
    // The array block either comes from a library bitmap or is built inside the block itself.
    for (const bool built_here : {false, true}) {
        SharedBitmap other = built_here ? make_single_block_view(first_ids) : append_blocks(nullptr, first, false);
        Roaring expected = first;
        std::vector<uint32_t> batch;
        uint32_t next = 65536 + 40;
        // Batches of 700 ids: the array block fills to its limit, turns into a bitset, then grows as one.
        for (int round = 0; round < 12; ++round) {
            batch.clear();
            for (int i = 0; i < 700; ++i, next += 3) batch.push_back(next);
            ASSERT_TRUE(append_ids_in_place(other, batch));
            for (uint32_t id : batch) expected.add(id);
            ASSERT_EQ(*other, expected) << "round " << round << " " << built_here;
            EXPECT_EQ(other->cardinality(), expected.cardinality());
        }
    }
    // All of it at once, into a block built here: the array turns into a bitset mid-append.
    SharedBitmap view = make_single_block_view(first_ids);
    Roaring expected = first;
    uint32_t next = 65536 + 40;
    for (int i = 0; i < 12 * 700; ++i, next += 3) expected.add(next);
    std::vector<uint32_t> all(expected.cardinality());
    expected.toUint32Array(all.data());
    ASSERT_TRUE(append_ids_in_place(view, std::span<const uint32_t>(all).subspan(first_ids.size())));
    ASSERT_EQ(*view, expected);
    // Ids of one later block open it in place (an array, or a bitset past an array's limit);
    // ids spanning blocks are refused, and so are new blocks for a view held elsewhere.
    const std::vector<uint32_t> spanning{200000, 300000};
    EXPECT_FALSE(append_ids_in_place(view, spanning));
    std::vector<uint32_t> beyond{200000};
    SharedBitmap held = view;
    EXPECT_FALSE(append_ids_in_place(view, beyond));
    held.reset();
    ASSERT_TRUE(append_ids_in_place(view, beyond));
    beyond.clear();
    for (uint32_t id = 4 * 65536; id < 4 * 65536 + 5000; ++id) beyond.push_back(id);
    ASSERT_TRUE(append_ids_in_place(view, beyond));
    expected.add(200000);
    expected.addMany(beyond.size(), beyond.data());
    EXPECT_EQ(*view, expected);
    EXPECT_EQ(blocks_of(view)->size(), 3u);
    EXPECT_EQ(view->roaring.high_low_container.size, 3);
    const std::vector<uint32_t> after{4 * 65536 + 6000};
    ASSERT_TRUE(append_ids_in_place(view, after));  // into the new bitset block
    expected.add(after[0]);
    EXPECT_EQ(*view, expected);
}

TEST(BlockBitmap, SingleBlockViewsHoldTheirIdsAndGrowLikeAnyView) {
    struct Case {
        uint32_t first, count, step;
    };
    // An array block, a bitset block (more ids than an array holds), a block past the first.
    for (const Case& c : {Case{0, 3, 5}, Case{1, 5000, 13}, Case{3 * 65536 + 10, 40, 2}}) {
        std::vector<uint32_t> ids;
        for (uint32_t k = 0; k < c.count; ++k) ids.push_back(c.first + k * c.step);
        SharedBitmap view = make_single_block_view(ids);
        Roaring expected;
        expected.addMany(ids.size(), ids.data());
        ASSERT_EQ(*view, expected) << c.first;
        ASSERT_NE(blocks_of(view), nullptr);
        EXPECT_EQ(blocks_of(view)->size(), 1u);

        // Held elsewhere, the view refuses in-place growth; alone again, it grows where it is.
        const uint32_t next = ids.back() + 1;
        const std::vector<uint32_t> more{next, next + 1};
        SharedBitmap held = view;
        EXPECT_FALSE(append_ids_in_place(view, more));
        held.reset();
        ASSERT_TRUE(append_ids_in_place(view, more));
        expected.add(next);
        expected.add(next + 1);
        EXPECT_EQ(*view, expected) << c.first;
        // A few ids keep their values inside the block itself.
        const Block& block = *blocks_of(view)->back();
        if (c.count + 2 <= Block::kInlineValues) {
            EXPECT_EQ(static_cast<const array_container_t*>(block.container)->array, block.inline_values);
        }

        // Merged id by id into the last block: the values outgrow the block's own room (and
        // the library's array then grows them), or the bitset takes them.
        Roaring tail;
        for (uint32_t k = 0; k < 30; ++k) tail.add(next + 2 + 3 * k);
        expected |= tail;
        ASSERT_TRUE(append_blocks_in_place(view, tail, true));
        EXPECT_EQ(*view, expected) << c.first;
    }
    const std::vector<uint32_t> two_blocks{5, 70000};
    EXPECT_THROW(make_single_block_view(two_blocks), std::logic_error);
}
