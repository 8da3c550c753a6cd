// BM25 arithmetic, rank cursors, result order and the agreement of the scoring strategies and
// search engines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <shared_mutex>

#include "core/search/bm25.h"
#include "core/search/rank_cursor.h"
#include "core/search/search.h"
#include "core_index_fixture.h"

namespace quelvarn {
namespace {

// Probing goes through the original and a copy, in case a copy shares containers with the
// original; the seek is expected to report membership exactly as contains() does and, on a hit,
// the same inclusive rank as Roaring::rank().
TEST(RankCursor, AgreesWithRankOverEveryContainerKind) {
    std::mt19937 rng(7);
    Roaring bm;
    for (uint32_t i = 0; i < 300; ++i) bm.add(rng() % 5000);               // array container
    for (uint32_t i = 70000; i < 70000 + 30000; i += 2) bm.add(i);          // bitset container
    bm.addRange(200000, 260000);                                             // run container
    bm.add(0xFFFFFFFFu);
    bm.runOptimize();
    const Roaring shared = bm;  // copies share containers when copy-on-write is on
    for (const Roaring* b : std::vector<const Roaring*>{&bm, &shared}) {
        RankCursor cur(*b);
        // x is 64-bit so that the `x <= 0xFFFFFFFF` test can fail and end the loop. Below 300000,
        // random steps of 1 to 40 probe the array, bitset and run containers closely; above it,
        // steps of 0x10000000 visit distant high keys while x only grows.
        for (uint64_t x = 0; x <= 0xFFFFFFFFull; x += (x < 300000 ? 1 + rng() % 40 : 0x10000000ull)) {
            uint64_t rank = 0;
            const bool hit = cur.seek(static_cast<uint32_t>(x), rank);
            ASSERT_EQ(hit, b->contains(static_cast<uint32_t>(x))) << x;
            if (hit) ASSERT_EQ(rank, b->rank(static_cast<uint32_t>(x))) << x;
        }
        uint64_t rank = 0;
        // 0xFFFFFFFF was added as the largest member, so the seek hits, and its inclusive rank
        // equals the cardinality.
        ASSERT_TRUE(cur.seek(0xFFFFFFFFu, rank));
        EXPECT_EQ(rank, b->cardinality());
    }
    // A default-constructed cursor has no bitmap, and any seek on it misses.
    RankCursor empty;
    uint64_t r = 0;
    EXPECT_FALSE(empty.seek(3, r));
}

// N=10 and df=2 give log(1 + (10 - 2 + 0.5) / (2 + 0.5)) = log(4.4) ≈ 1.4816. Both term scores
// match the usual saturation with k1 = 1.2 and b = 0.75. At dl = avgdl, tf=1 gives 1 · 2.2 / (1 +
// 1.2) = 1, so the score equals the idf. At dl=20, tf=3: norm 1.2 · (0.25 + 1.5) = 2.1, and 3 ·
// 2.2 / 5.1 · 1.4816 ≈ 1.9174.
TEST(Bm25Math, WorkedExamples) {
    const float idf = bm25_idf(10, 2);
    EXPECT_NEAR(idf, std::log(4.4), 1e-6);
    EXPECT_NEAR(bm25_term(1, idf, bm25_norm(10, 10.0f)), 1.4816, 1e-4);
    EXPECT_NEAR(bm25_term(3, idf, bm25_norm(20, 10.0f)), 1.9174, 1e-4);
    // A zero length is normalised like a length of one. Zero documents or zero df give an idf of
    // exactly 0.
    EXPECT_EQ(bm25_norm(0, 4.0f), bm25_norm(1, 4.0f));
    EXPECT_EQ(bm25_idf(0, 3), 0.0f);
    EXPECT_EQ(bm25_idf(5, 0), 0.0f);
    EXPECT_EQ(bm25_idf(5, 9), bm25_idf(5, 5));  // stale df is capped at N
    EXPECT_GT(bm25_idf(5, 5), 0.0f);
    // The expected values show the average floored at 1 (3 over 10 gives 1.0), and a zero second
    // argument returns the first unchanged.
    EXPECT_EQ(bm25_avgdl(3, 10), 1.0f);
    EXPECT_EQ(bm25_avgdl(30, 0), 30.0f);
}

TEST(Bm25Math, LiveDfCountsOnlyLiveIds) {
    Roaring postings = Roaring::bitmapOf(4, 1, 5, 9, 70000);
    Roaring live = Roaring::bitmapOf(3, 1, 9, 8);
    // Postings {1,5,9,70000} against live {1,9,8}: with the flag off all 4 postings count, and
    // with it on only 1 and 9 do.
    EXPECT_EQ(bm25_live_df(postings, live, false), 4u);
    EXPECT_EQ(bm25_live_df(postings, live, true), 2u);
}

TEST(ResultOrder, ScoreThenNewestAndNanLowest) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<ScorePair> v{{1, 2.0f}, {2, nan}, {3, 2.0f}, {4, -0.0f}, {5, 0.0f}, {6, nan}, {7, 9.0f}};
    select_top_sorted(v, 100);
    std::vector<uint32_t> order;
    for (auto& p : v) order.push_back(p.id);
    // 9.0 comes first. The tie at 2.0 puts the larger id 3 before 1, and -0.0 ties with 0.0, so 5
    // precedes 4. Both NaNs sort last, again with the larger id first.
    EXPECT_EQ(order, (std::vector<uint32_t>{7, 3, 1, 5, 4, 6, 2}));
    std::vector<ScorePair> w{{1, 1.0f}, {2, 5.0f}, {3, 1.0f}, {4, 3.0f}};
    // A cap of 2 keeps only the 5.0 and 3.0 entries, already in order.
    select_top_sorted(w, 2);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].id, 2u);
    EXPECT_EQ(w[1].id, 4u);
    // Small pages of long lists take a different selection path; both agree with a full sort.
    std::mt19937 rng(3);
    std::vector<ScorePair> big;
    // About one in nine scores is NaN, and the rest fall in 0..49, so ties are frequent and the id
    // tie-break decides much of the order.
    for (uint32_t id = 0; id < 2000; ++id) big.push_back({id, rng() % 9 == 0 ? nan : static_cast<float>(rng() % 50)});
    std::vector<ScorePair> sorted = big;
    std::sort(sorted.begin(), sorted.end(), ranks_before);
    // Cap 0 must yield nothing, and 5000 exceeds the 2000 entries, hence the min in the size
    // check.
    for (uint64_t cap : {0u, 1u, 10u, 124u, 125u, 1999u, 5000u}) {
        std::vector<ScorePair> got = big;
        select_top_sorted(got, cap);
        ASSERT_EQ(got.size(), std::min<uint64_t>(cap, big.size()));
        // Ids are compared position by position, so ties must be resolved exactly as ranks_before
        // resolves them.
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].id, sorted[i].id) << cap << " " << i;
    }
}

// Postings of a few terms over ids 0..n with counts, split across two segments.
struct Lists {
    Roaring postings;
    // One count per postings member, in ascending id order.
    TfList tf;
};

// density is the percent chance that each id in [lo, hi) is included.
Lists make_lists(std::mt19937& rng, uint32_t lo, uint32_t hi, int density) {
    Lists l;
    for (uint32_t id = lo; id < hi; ++id) {
        if (static_cast<int>(rng() % 100) < density) {
            l.postings.add(id);
            l.tf.push_back(static_cast<uint16_t>(rng() % 4));  // zeros included
        }
    }
    return l;
}

TEST(Bm25Scoring, BulkWandAndPerDocumentScoresAgree) {
    // Ids span three 65536-id containers and the candidates many scoring blocks. The dense
    // candidate set is read against the postings in order; the sparse one seeks each candidate.
    constexpr uint32_t kIds = 150000;
    std::mt19937 rng(11);
    std::vector<uint32_t> lengths(kIds);
    for (auto& l : lengths) l = rng() % 50;
    std::vector<Lists> title, body;
    for (int t = 0; t < 3; ++t) {
        // Title densities are 5, 15 and 25 percent; body densities are 20, 40 and 60 percent.
        title.push_back(make_lists(rng, 0, kIds, 5 + 10 * t));
        body.push_back(make_lists(rng, 0, kIds, 20 + 20 * t));
    }
    Roaring dense;
    for (auto& b : body) dense |= b.postings;
    Roaring sparse;
    for (uint32_t id : dense) {
        // About one dense candidate in fifty goes into the sparse set.
        if (rng() % 50 == 0) sparse.add(id);
    }
    for (const Roaring* cands : {&dense, &sparse}) {
        std::vector<uint32_t> ids(cands->cardinality());
        cands->toUint32Array(ids.data());
        ScoreSegment seg;
        seg.candidates = ids;
        seg.doc_lengths = lengths;
        for (int t = 0; t < 3; ++t) {
            // Each term carries a title field and a body field, each with its own per-term value.
            seg.terms.push_back(
                {{&title[t].postings, &title[t].tf, 0.5f + t}, {&body[t].postings, &body[t].tf, 1.0f + t}});
        }
        const std::vector<ScoreSegment> segs{seg};
        std::vector<ScorePair> bulk;
        score_segments(segs, 20.0f, bulk);
        // Bulk scoring yields one entry per candidate, in candidate order. Each score must equal
        // score_document exactly, not within a tolerance.
        ASSERT_EQ(bulk.size(), ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            ASSERT_EQ(bulk[i].id, ids[i]);
            ASSERT_EQ(bulk[i].score, score_document(seg, ids[i], 20.0f)) << ids[i];
        }
        std::vector<ScorePair> top = bulk;
        select_top_sorted(top, 10);
        std::vector<ScorePair> bulk_top;
        score_segments(segs, 20.0f, bulk_top, 10);
        const std::vector<ScorePair> wand = wand_top_k(segs, 20.0f, 10);
        ASSERT_EQ(wand.size(), 10u);
        ASSERT_EQ(bulk_top.size(), 10u);
        // WAND must match the full sort on both id and score; the limited bulk pass is checked on
        // ids only.
        for (size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(wand[i].id, top[i].id);
            EXPECT_EQ(wand[i].score, top[i].score);
            EXPECT_EQ(bulk_top[i].id, top[i].id);
        }
    }
}

// All four documents have tf 1 and length 3, so their scores tie. The newest three, 4, 3 and 2,
// win in descending id order, and id 1 is dropped.
TEST(Bm25Scoring, WandBreaksTiesTowardsNewerIds) {
    Roaring p = Roaring::bitmapOf(4, 1, 2, 3, 4);
    TfList tf(4, 1);
    std::vector<uint32_t> lengths(5, 3);
    std::vector<uint32_t> ids{1, 2, 3, 4};
    ScoreSegment seg;
    seg.candidates = ids;
    seg.doc_lengths = lengths;
    // The empty first element leaves the title field without postings.
    seg.terms.push_back({{}, {&p, &tf, 1.0f}});
    const auto top = wand_top_k(std::vector<ScoreSegment>{seg}, 3.0f, 3);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].id, 4u);
    EXPECT_EQ(top[2].id, 2u);
}

TEST(Bm25Scoring, MissingOrShortListsContributeNothing) {
    Roaring p = Roaring::bitmapOf(3, 1, 2, 3);
    TfList short_list(2, 2);
    std::vector<uint32_t> lengths(4, 1);
    std::vector<uint32_t> ids{1, 2, 3};
    ScoreSegment seg;
    seg.candidates = ids;
    seg.doc_lengths = lengths;
    // The title field has no count list. The body's list holds two counts of 2 for three postings,
    // so document 3 falls past its end.
    seg.terms.push_back({{&p, nullptr, 1.0f}, {&p, &short_list, 1.0f}});
    std::vector<ScorePair> out;
    score_segments(std::vector<ScoreSegment>{seg}, 1.0f, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_GT(out[0].score, 0.0f);
    EXPECT_GT(out[1].score, 0.0f);
    // A zero here also shows that the title field without counts added nothing.
    EXPECT_EQ(out[2].score, 0.0f);  // past the end of the list
}

// The snapshot engines (base + delta) and the writer-index engines give the same scores.
class EngineFixture : public testing_support::CoreIndexFixture {};

TEST_F(EngineFixture, SnapshotAndCoreEnginesAgree) {
    std::mt19937 rng(5);
    const char* words[] = {"cat", "dog", "fish", "bird", "new", "york"};
    auto text = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += std::string(words[rng() % 6]) + " ";
        return s;
    };
    for (int i = 0; i < 120; ++i) {
        // Every third "a" document gets the title "cat title", so title:cat matches only part of
        // the base.
        ASSERT_TRUE(core_->insert_in_mem_inner("a" + std::to_string(i), text(1 + rng() % 12),
                                               i % 3 ? std::optional<std::string_view>() : "cat title", "{}", nullptr,
                                               false)
                        .is_ok());
    }
    fold_reset(*core_, st_);  // the first batch lives in the base
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(core_->insert_in_mem_inner("b" + std::to_string(i), text(1 + rng() % 12), "dog", "{}", nullptr,
                                               false)
                        .is_ok());
    }
    // The deletions hit every seventh base document, plus one delta document.
    for (int i = 0; i < 120; i += 7) core_->delete_in_mem("a" + std::to_string(i));
    core_->delete_in_mem("b3");
    republish(*core_, st_);
    std::shared_mutex lock;
    const auto snap = load_published(lock, *core_, st_);
    ASSERT_FALSE(snap->delta->empty());
    CoreRef ref{lock, *core_};
    // The queries cover single and several terms, a field prefix, required and excluded terms, and
    // a phrase.
    for (const char* q : {"cat", "cat dog", "fish bird york", "title:cat +dog", "new -york", "\"new york\" cat"}) {
        SearchArgs a;
        a.query = q;
        a.match_any = true;
        a.title_boost = 1.5f;
        // The limit of 1000 exceeds the 160 inserted documents, so every match is compared, not
        // just a top page.
        auto fast = bm25_scored(ref, *snap, a, 1000, EngineChoice::Snapshot);
        auto slow = bm25_scored(ref, *snap, a, 1000, EngineChoice::Core);
        ASSERT_TRUE(fast.is_ok() && slow.is_ok());
        auto f = fast.take_value(), s = slow.take_value();
        ASSERT_EQ(f.size(), s.size()) << q;
        for (size_t i = 0; i < f.size(); ++i) {
            EXPECT_EQ(f[i].id, s[i].id);
            // The tolerance is relative, 1e-5 of the score, but never less than 1e-5 in absolute
            // terms.
            EXPECT_NEAR(f[i].score, s[i].score, 1e-5 * std::max(1.0f, std::abs(f[i].score))) << q;
        }
        auto qf = query_scored(ref, *snap, a, 1000, EngineChoice::Snapshot);
        auto qs = query_scored(ref, *snap, a, 1000, EngineChoice::Core);
        ASSERT_TRUE(qf.is_ok() && qs.is_ok());
        auto f2 = qf.take_value(), s2 = qs.take_value();
        ASSERT_EQ(f2.size(), s2.size()) << q;
        for (size_t i = 0; i < f2.size(); ++i) {
            EXPECT_EQ(f2[i].id, s2[i].id);
            EXPECT_NEAR(f2[i].score, s2[i].score, 1e-5 * std::max(1.0f, std::abs(f2[i].score))) << q;
        }
    }
    // Without stored frequencies the core engine counts them from the text, with equal scores.
    core_->tf_enabled = false;
    SearchArgs a;
    a.query = "cat dog";
    a.match_any = true;
    auto stored = query_scored(ref, *snap, a, 1000, EngineChoice::Snapshot);
    auto counted = query_scored(ref, *snap, a, 1000, EngineChoice::Core);
    ASSERT_TRUE(stored.is_ok() && counted.is_ok());
    ASSERT_EQ(stored.value().size(), counted.value().size());
    for (size_t i = 0; i < stored.value().size(); ++i) {
        // An absolute tolerance suffices here, since only two-term scores are compared.
        EXPECT_NEAR(stored.value()[i].score, counted.value()[i].score, 1e-5f);
    }
}

}  // namespace
}  // namespace quelvarn
