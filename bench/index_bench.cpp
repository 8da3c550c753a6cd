// Micro-benchmark of the writer's index: the cost of inserting ~1 KB documents (data files,
// the postings log, lengths and the delta), without folding (the log grows to the whole run)
// and with the republish and √N folds a store makes after every insert, where the insertion
// part is reported on its own too.
//
// Documents are drawn from a Zipf-distributed vocabulary of 50,000 words, the shape of
// real English text, so postings and the term-frequency lists grow the way they would.
//
// Usage: index_bench [documents=100000] [insert|publish]  (default: both)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "core/index/core_index.h"
#include "core/mvcc/publish.h"

using namespace quelvarn;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> make_documents(size_t count, size_t bytes) {
    const auto vocab = bench::make_vocabulary(50000);
    auto zipf = bench::zipf_distribution(vocab.size());
    std::mt19937 rng(42);
    std::vector<std::string> docs;
    docs.reserve(count);
    for (size_t d = 0; d < count; ++d) {
        std::string text;
        while (text.size() < bytes) {
            text += vocab[zipf(rng)];
            text += (rng() % 12 == 0) ? ". " : " ";
        }
        docs.push_back(std::move(text));
    }
    return docs;
}

double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    std::printf("generating %zu documents of ~1 KB...\n", n);
    const auto docs = make_documents(n, 1024);
    const std::string dir = std::filesystem::temp_directory_path() / "qv-index-bench";

    const std::string only = argc > 2 ? argv[2] : "";
    for (const bool with_publish : {false, true}) {
        if ((only == "insert" && with_publish) || (only == "publish" && !with_publish)) continue;
        auto fresh = bench::open_fresh_index(dir);
        if (!fresh) return 1;
        CoreIndex& core = *fresh;
        PublishState st;
        fold_reset(core, st);
        std::vector<double> publish_us;
        const auto t0 = Clock::now();
        for (size_t i = 0; i < n; ++i) {
            Status s = core.insert_in_mem_inner("doc" + std::to_string(i), docs[i], std::nullopt, "{}", nullptr, true);
            if (!s.is_ok()) {
                std::fprintf(stderr, "insert failed: %s\n", s.error().message().c_str());
                return 1;
            }
            if (with_publish) {
                const auto p0 = Clock::now();
                republish(core, st);
                publish_us.push_back(us_since(p0));
            }
        }
        const double total = us_since(t0);
        std::printf("%s: %.2f us per insert (%zu docs, %zu body terms in base + delta)\n",
                    with_publish ? "insert + publish" : "insert only   ", total / static_cast<double>(n), n,
                    core.base->body_postings.size() + core.delta_postings->body.active_count());
        if (with_publish) {
            std::sort(publish_us.begin(), publish_us.end());
            double publish_total = 0;
            for (double us : publish_us) publish_total += us;
            // What the inserts cost alone while the delta stays as small as the folds keep it.
            std::printf("  of which insertion: %.2f us per insert\n",
                        (total - publish_total) / static_cast<double>(n));
            std::printf("publish/fold per write: median %.1f us, p99 %.1f us, max %.0f us, mean %.1f us; "
                        "last fold %llu us\n",
                        publish_us[publish_us.size() / 2], publish_us[publish_us.size() * 99 / 100],
                        publish_us.back(), publish_total / static_cast<double>(publish_us.size()),
                        static_cast<unsigned long long>(st.last_fold_cost_us->load()));
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
