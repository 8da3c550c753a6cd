// Searches on pinned snapshots while one thread writes, publishes and folds: every answer is
// one consistent state. Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "core/search/search.h"
#include "core_index_fixture.h"
#include "failing_allocations.h"

namespace quelvarn {
namespace {

class SearchConcurrency : public testing_support::CoreIndexFixture {};

TEST_F(SearchConcurrency, ReadersSeeWholeStatesWhileTheWriterFolds) {
    std::shared_mutex lock;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    constexpr int kDocs = 1500;

    std::thread writer([&] {
        for (int i = 0; i < kDocs; ++i) {
            std::unique_lock<std::shared_mutex> wl(lock);
            const std::string body = "common word" + std::to_string(i % 17) + " new york " + std::to_string(i);
            if (!core_->insert_in_mem_inner("d" + std::to_string(i), body, "title" + std::to_string(i % 5),
                                            "{\"n\": " + std::to_string(i) + "}", nullptr, false)
                     .is_ok()) {
                failures++;
            }
            if (i % 7 == 3) core_->delete_in_mem("d" + std::to_string(i - 3));
            // Extra folds: each one extends the base in place when no reader holds it at that
            // moment and copies it otherwise, so both paths race with pinning readers.
            if (i % 40 == 39) {
                fold_reset(*core_, st_);
            } else {
                republish(*core_, st_);
            }
        }
        done = true;
    });

    auto reader = [&](int seed) {
        int rounds = 0;
        while (!done || rounds < 3) {
            ++rounds;
            const auto snap = load_published(lock, *core_, st_);
            CoreRef ref{lock, *core_};
            SearchArgs all;
            all.query = "common";
            all.limit = 1u << 20;
            auto bm = do_search_bm25(ref, *snap, all);
            auto plain = do_search(ref, *snap, all);
            SearchArgs phrase;
            phrase.query = seed % 2 ? "\"new york\" word3" : "+\"new york\" -word3";
            phrase.limit = 5;
            auto q = do_search_query(ref, *snap, phrase);
            SearchArgs fuzzy;
            fuzzy.query = "wrd4";
            fuzzy.fuzzy_dist = 1;
            auto f = do_search(ref, *snap, fuzzy);
            if (!bm.is_ok() || !plain.is_ok() || !q.is_ok() || !f.is_ok()) {
                failures++;
                continue;
            }
            const uint64_t live = snap->count();
            std::set<std::string> ids;
            for (const auto& r : bm.value()) ids.insert(r.id);
            if (bm.value().size() != live || plain.value().size() != live || ids.size() != live) failures++;
        }
    };
    std::thread r1(reader, 1), r2(reader, 2);
    writer.join();
    r1.join();
    r2.join();
    EXPECT_EQ(failures.load(), 0);
}


// What a pinned snapshot shares with the writer (per-document arrays, count chunks, the id map)
// reads the same before and after the writer appends, folds in place or copies the base.
TEST_F(SearchConcurrency, PinnedStatesNeverChangeWhileTheWriterGoesOn) {
    std::shared_mutex lock;
    std::atomic<bool> done{false};
    std::atomic<int> checks{0};
    struct Seen {
        std::vector<uint32_t> base_lengths, delta_lengths;
        std::vector<uint64_t> delta_offsets;
        std::vector<std::vector<uint16_t>> counts;
        absl::flat_hash_map<uint64_t, uint32_t> ids;
    };
    const std::vector<std::string> words = {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"};
    const auto look = [&](const Snapshot& snap) {
        Seen s{snap.base->doc_lengths.to_vector(), snap.delta->doc_lengths.to_vector(),
               snap.delta->doc_offsets.to_vector(), {}, snap.base->ext_to_int.to_map()};
        for (const std::string& w : words) {
            auto it = snap.base->body_tf.find(w);
            s.counts.push_back(it == snap.base->body_tf.end() ? std::vector<uint16_t>{} : it->second.to_vector());
        }
        return s;
    };
    const auto reader = [&] {
        while (!done) {
            const auto snap = load_published(lock, *core_, st_);
            const Seen first = look(*snap);
            for (int i = 0; i < 3; ++i) std::this_thread::yield();
            const Seen again = look(*snap);
            EXPECT_EQ(first.base_lengths, again.base_lengths);
            EXPECT_EQ(first.delta_lengths, again.delta_lengths);
            EXPECT_EQ(first.delta_offsets, again.delta_offsets);
            EXPECT_EQ(first.delta_lengths.size(), first.delta_offsets.size());
            EXPECT_EQ(first.counts, again.counts);
            EXPECT_TRUE(first.ids == again.ids);
            checks++;
        }
    };
    std::thread r1(reader), r2(reader);
    std::mt19937 rng(5);
    // Writes go on until the readers have compared enough states (they may start late).
    for (int i = 0; i < 3000 || (checks.load() < 20 && i < 200000); ++i) {
        std::unique_lock<std::shared_mutex> wl(lock);
        std::string text;
        for (int k = 0; k < 1 + static_cast<int>(rng() % 8); ++k) text += words[rng() % words.size()] + " ";
        ASSERT_TRUE(core_->insert_in_mem_inner("d" + std::to_string(i), text, std::nullopt, "{}", nullptr, true).is_ok());
        if (i > 10 && rng() % 3 == 0) core_->delete_in_mem("d" + std::to_string(rng() % i));
        if (rng() % 50 == 0) {
            fold_reset(*core_, st_);
        } else {
            republish(*core_, st_);
        }
    }
    done = true;
    r1.join();
    r2.join();
    EXPECT_GE(checks.load(), 20);
    std::unique_lock<std::shared_mutex> wl(lock);
    fold_reset(*core_, st_);
    EXPECT_TRUE(core_->base->ext_to_int.to_map() == core_->store.ext_to_int);
    EXPECT_EQ(core_->base->doc_lengths.to_vector(), core_->doc_lengths.to_vector());
}

TEST_F(SearchConcurrency, AFuzzySearchSkipsTermsAFailedFoldLeftWithoutPostings) {
    // A fold enters every new term in the base's maps before it appends any, so one that runs
    // out of memory part way leaves some entries empty; readers of that base must skip them.
    std::shared_mutex lock;
    for (const char* body : {"alpha word", "alphb word", "other"}) {
        ASSERT_TRUE(core_->insert_in_mem_inner(body, body, std::nullopt, "{}", nullptr, true).is_ok());
    }
    fold_reset(*core_, st_);
    Base& base = const_cast<Base&>(*core_->base);
    base.body_postings["alphc"];  // as a failed fold leaves a term it had not reached
    base.body_tf["alphc"];
    base.terms_changed();
    const auto snap = load_published(lock, *core_, st_);
    SearchArgs fuzzy;
    fuzzy.query = "alpha";
    fuzzy.fuzzy_dist = 1;
    auto found = do_search(CoreRef{lock, *core_}, *snap, fuzzy);
    ASSERT_TRUE(found.is_ok());
    std::set<std::string> ids;
    for (const ResultRow& r : found.value()) ids.insert(r.id);
    EXPECT_EQ(ids, (std::set<std::string>{"alpha word", "alphb word"}));
}

// A fold that runs out of memory after some allocations, in one thread or in both of a large
// fold, with or without a reader holding the base it extends.
class FailedFold : public testing_support::CoreIndexFixture,
                   public ::testing::WithParamInterface<std::tuple<long, bool>> {};

TEST_P(FailedFold, LeavesWhatReadersHoldAnsweringAsBefore) {
    const auto [succeed, pinned] = GetParam();
    std::shared_mutex lock;
    std::mt19937 rng(7);
    std::vector<std::string> words;
    for (int w = 0; w < 3000; ++w) words.push_back("t" + std::to_string(w));
    const auto add_docs = [&](int n, size_t vocabulary) {
        for (int d = 0; d < n; ++d) {
            std::string body;
            for (int w = 0; w < 60; ++w) body += words[rng() % vocabulary] + " ";
            const std::string id = "d" + std::to_string(core_->doc_count());
            ASSERT_TRUE(core_->insert_in_mem_inner(id, body, std::nullopt, "{}", nullptr, true).is_ok());
        }
    };
    // A base, then a delta of old and new terms (more than 2048: the fold takes two threads).
    add_docs(60, 1500);
    fold_reset(*core_, st_);
    add_docs(120, words.size());
    republish(*core_, st_);
    auto snap = load_published(lock, *core_, st_);
    const auto answers = [&](const Snapshot& s) {
        std::map<std::string, std::vector<std::pair<std::string, double>>> out;
        for (size_t w = 0; w < words.size(); w += 7) {
            SearchArgs args;
            args.query = words[w];
            args.limit = 1000;
            auto found = do_search_bm25(CoreRef{lock, *core_}, s, args);
            EXPECT_TRUE(found.is_ok());
            if (!found.is_ok()) continue;
            for (const ResultRow& r : found.value()) out[words[w]].emplace_back(r.id, r.score);
        }
        SearchArgs fuzzy;
        fuzzy.query = "t1234";
        fuzzy.fuzzy_dist = 1;
        fuzzy.limit = 1000;
        auto found = do_search(CoreRef{lock, *core_}, s, fuzzy);
        EXPECT_TRUE(found.is_ok());
        if (found.is_ok()) {
            for (const ResultRow& r : found.value()) out["~fuzzy"].emplace_back(r.id, 0.0);
        }
        return out;
    };
    const auto before = answers(*snap);
    std::shared_ptr<const Snapshot> held = pinned ? snap : nullptr;
    snap.reset();
    const Base* base_before = core_->base.get();
    bool failed = false;
    {
        testing_support::FailingAllocations fail(succeed, false);
        try {
            fold_reset(*core_, st_);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    }
    ASSERT_TRUE(failed) << "the fold needed fewer than " << succeed << " allocations";
    // Either way the writer still holds the base it had.
    EXPECT_EQ(core_->base.get(), base_before);
    if (held) {
        // The fold copied the base the reader holds and failed on the copy: the reader's
        // answers are what they were.
        EXPECT_EQ(answers(*held), before);
    } else {
        // The fold extended the base in place, part way (the handle is poisoned from here on):
        // what a reader arriving now finds must still be readable.
        EXPECT_EQ(core_->base.use_count(), 2) << "a reader still held the base";
        answers(*load_published(lock, *core_, st_));
    }
}

INSTANTIATE_TEST_SUITE_P(AllocationsBeforeTheFailure, FailedFold,
                         ::testing::Combine(::testing::Values(0L, 25L, 400L, 2500L), ::testing::Bool()));

TEST(FailedFoldInPlace, AtEveryAllocationLeavesABaseThatCanBeReadAndFreed) {
    // A small fold in place (old and new terms, so the base's maps must make room) made to run
    // out of memory at each of its allocations in turn, until one run needs no more.
    long succeed = 0;
    for (;; ++succeed) {
        ASSERT_LT(succeed, 5000) << "the fold never succeeded";
        char tmpl[] = "/tmp/qv-fold-XXXXXX";
        const std::string dir = ::mkdtemp(tmpl);
        bool failed = false;
        {
            auto opened = CoreIndex::open(dir, false);
            ASSERT_TRUE(opened.is_ok());
            CoreIndex core = opened.take_value();
            PublishState st;
            fold_reset(core, st);
            std::string old_words, new_words;
            for (int w = 0; w < 20; ++w) old_words += "b" + std::to_string(w) + " ";
            for (int w = 0; w < 40; ++w) new_words += "n" + std::to_string(w) + " b3 ";
            ASSERT_TRUE(core.insert_in_mem_inner("x", old_words, std::nullopt, "{}", nullptr, true).is_ok());
            fold_reset(core, st);
            ASSERT_TRUE(core.insert_in_mem_inner("y", new_words, "t9", "{}", nullptr, true).is_ok());
            republish(core, st);
            {
                testing_support::FailingAllocations fail(succeed, false);
                try {
                    fold_reset(core, st);
                } catch (const std::bad_alloc&) {
                    failed = true;
                }
            }
            // Whatever the fold got to, the base's maps stay readable (and are freed below).
            const auto& body = core.base->body_postings;
            for (int w = 0; w < 20; ++w) {
                const auto it = body.find("b" + std::to_string(w));
                ASSERT_TRUE(it != body.end() && it->second != nullptr && it->second->contains(0)) << succeed;
            }
            if (!failed) {
                for (int w = 0; w < 40; ++w) {
                    const auto it = body.find("n" + std::to_string(w));
                    ASSERT_TRUE(it != body.end() && it->second != nullptr && it->second->contains(1)) << w;
                }
            }
        }
        std::filesystem::remove_all(dir);
        if (!failed) break;
    }
    EXPECT_GT(succeed, 10);  // the fold allocates: the failures above were real
}

}  // namespace
}  // namespace quelvarn
