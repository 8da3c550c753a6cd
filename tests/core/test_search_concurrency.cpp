// Searches on pinned snapshots while one thread writes, publishes and folds: every answer is
// one consistent state. Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/search/search.h"
#include "core_index_fixture.h"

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

}  // namespace
}  // namespace quelvarn
