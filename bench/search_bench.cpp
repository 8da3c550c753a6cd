// Search latency over a large in-memory index: plain, BM25 (with and without WAND) and
// boolean-query searches, limit 10, for query classes of one to three words drawn from
// common, middle and rare parts of a Zipf vocabulary, with and without a metadata filter,
// plus fuzzy and phrase queries. Reports median and 99th percentile per class.
//
// The index is filled directly (no log), folded into one base, and a small delta of recent
// documents is left on top, the shape a live store has.
//
// Usage: search_bench [documents=1000000] [queries per class=200] [profile|profile2]
// With "profile", only single common words are searched with search_bm25, 20 times over, so
// that a profiler attached after indexing sees the scoring loop alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "core/filter/filter.h"
#include "core/index/core_index.h"
#include "core/mvcc/publish.h"
#include "core/search/search.h"
#include "core/util/env.h"

using namespace quelvarn;
using Clock = std::chrono::steady_clock;

namespace {

// Resident set size of this process from /proc/self/status.
double resident_mib() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "VmRSS: %lf kB", &kib) == 1) break;
    }
    std::fclose(f);
    return kib / 1024;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Stats {
    double median, p99;
};

Stats stats_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
    const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const size_t per_class = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
    auto vocab = bench::make_vocabulary(50000);
    for (size_t i = 0; i < vocab.size(); ++i) vocab[i] += std::to_string(i % 10);  // keeps words distinct
    auto zipf = bench::zipf_distribution(vocab.size());
    std::mt19937 rng(42);

    const std::string dir = std::filesystem::temp_directory_path() / "qv-search-bench";
    auto fresh = bench::open_fresh_index(dir);
    if (!fresh) return 1;
    CoreIndex& core = *fresh;
    PublishState st;
    fold_reset(core, st);

    std::printf("indexing %zu documents of ~1 KB...\n", n);
    const auto t_index = Clock::now();
    const size_t delta_docs = std::min<size_t>(500, n / 10);
    double fold_ms = 0;
    for (size_t d = 0; d < n; ++d) {
        std::string text, title;
        while (text.size() < 1024) {
            text += vocab[zipf(rng)];
            text += ' ';
        }
        for (int k = 0; k < 4; ++k) title += vocab[zipf(rng)] + " ";
        const std::string meta = "{\"year\":" + std::to_string(1990 + d % 30) + ",\"src\":\"s" + std::to_string(d % 7) + "\"}";
        auto s = core.insert_in_mem_inner("doc" + std::to_string(d), text, title, meta, nullptr, false);
        if (!s.is_ok()) {
            std::fprintf(stderr, "insert failed: %s\n", s.error().message().c_str());
            return 1;
        }
        // Fold now and then as a replay does, so the writer's postings log stays small.
        if (d % 65536 == 65535 || d + delta_docs + 1 == n) {
            const auto t_fold = Clock::now();
            fold_reset(core, st);
            fold_ms = ms_since(t_fold);
        }
        if (d % 100000 == 99999) std::printf("  %zu docs, %.0f s\n", d + 1, ms_since(t_index) / 1000);
    }
    republish(core, st);
    std::shared_mutex lock;
    const auto snap = load_published(lock, core, st);
    // The fold timed further down is the one a store makes after √N single writes.
    std::printf("indexed in %.1f s; base %llu docs, delta %zu docs; last bulk fold %.1f ms; resident %.0f MiB\n\n",
                ms_since(t_index) / 1000, static_cast<unsigned long long>(snap->base->valid.cardinality()),
                snap->delta->inserted(), fold_ms, resident_mib());

    auto word_in = [&](size_t lo, size_t hi) { return vocab[lo + rng() % (hi - lo)]; };
    struct QueryClass {
        const char* name;
        std::function<std::string()> make;
        const char* filter;
    };
    const std::vector<QueryClass> classes = {
        {"1 term, common", [&] { return word_in(0, 50); }, nullptr},
        {"1 term, middle", [&] { return word_in(200, 2000); }, nullptr},
        {"1 term, rare", [&] { return word_in(10000, 50000); }, nullptr},
        {"2 terms, common+middle", [&] { return word_in(0, 50) + " " + word_in(200, 2000); }, nullptr},
        {"2 terms, middle", [&] { return word_in(200, 2000) + " " + word_in(200, 2000); }, nullptr},
        {"2 terms, common", [&] { return word_in(0, 50) + " " + word_in(0, 50); }, nullptr},
        {"3 terms, mixed", [&] { return word_in(0, 100) + " " + word_in(100, 1000) + " " + word_in(1000, 5000); },
         nullptr},
        {"2 terms + range filter", [&] { return word_in(0, 50) + " " + word_in(200, 2000); },
         "{\"year\": {\"$gte\": 2010}}"},
        {"2 terms + equality filter", [&] { return word_in(0, 50) + " " + word_in(200, 2000); },
         "{\"src\": \"s3\"}"},
    };

    CoreRef ref{lock, core};
    if (argc > 3 && std::string(argv[3]).starts_with("profile")) {
        // "profile" searches one common word at a time, "profile2" two of them.
        const bool two = std::string(argv[3]) == "profile2";
        std::printf("profiling: searching %s\n", two ? "pairs of common words" : "single common words");
        std::fflush(stdout);
        const auto t0 = Clock::now();
        for (size_t i = 0; i < per_class * 20; ++i) {
            SearchArgs a;
            a.query = two ? word_in(0, 50) + " " + word_in(0, 50) : word_in(0, 50);
            (void)do_search_bm25(ref, *snap, a);
        }
        std::printf("%.3f ms per search\n", ms_since(t0) / static_cast<double>(per_class * 20));
        return 0;
    }
    auto run = [&](const char* label, const std::string& q, const JsonValue* filter,
                   const std::function<Result<std::vector<ResultRow>>(const SearchArgs&)>& fn, SearchArgs a,
                   std::vector<double>& times) {
        a.query = q;
        a.filter = filter;
        const auto t0 = Clock::now();
        auto r = fn(a);
        times.push_back(ms_since(t0));
        if (!r.is_ok()) std::fprintf(stderr, "%s failed: %s\n", label, r.error().message().c_str());
    };
    const auto bm25 = [&](const SearchArgs& a) { return do_search_bm25(ref, *snap, a); };
    const auto plain = [&](const SearchArgs& a) { return do_search(ref, *snap, a); };
    const auto query = [&](const SearchArgs& a) { return do_search_query(ref, *snap, a); };

    std::printf("%-28s %22s %22s %22s %22s\n", "query class (limit 10)", "search_bm25 med/p99", "bm25+WAND med/p99",
                "search med/p99", "search_query med/p99");
    // The unfiltered one- to three-term classes pooled (each class equally often): the figure
    // for a mix of query shapes.
    std::vector<double> mix_bm25, mix_wand;
    for (const QueryClass& c : classes) {
        JsonValue filter;
        if (c.filter) filter = parse_filter(c.filter).take_value();
        std::vector<std::string> queries;
        for (size_t i = 0; i < per_class; ++i) queries.push_back(c.make());
        std::vector<double> tb, tw, tp, tq;
        SearchArgs base;
        for (const auto& q : queries) run("bm25", q, c.filter ? &filter : nullptr, bm25, base, tb);
        setenv(env::ENABLE_WAND, "1", 1);
        for (const auto& q : queries) run("wand", q, c.filter ? &filter : nullptr, bm25, base, tw);
        unsetenv(env::ENABLE_WAND);
        for (const auto& q : queries) run("plain", q, c.filter ? &filter : nullptr, plain, base, tp);
        for (const auto& q : queries) run("query", q, c.filter ? &filter : nullptr, query, base, tq);
        if (c.filter == nullptr) {
            mix_bm25.insert(mix_bm25.end(), tb.begin(), tb.end());
            mix_wand.insert(mix_wand.end(), tw.begin(), tw.end());
        }
        const Stats b = stats_of(tb), w = stats_of(tw), p = stats_of(tp), qq = stats_of(tq);
        std::printf("%-28s %10.3f/%-10.3f  %10.3f/%-10.3f  %10.3f/%-10.3f  %10.3f/%-10.3f\n", c.name, b.median, b.p99,
                    w.median, w.p99, p.median, p.p99, qq.median, qq.p99);
    }

    {
        const Stats b = stats_of(mix_bm25), w = stats_of(mix_wand);
        std::printf("%-28s %10.3f/%-10.3f  %10.3f/%-10.3f\n", "mix of the 1-3 term classes", b.median, b.p99, w.median,
                    w.p99);
    }

    std::vector<double> tf, tph, thl;
    for (size_t i = 0; i < per_class / 4 + 1; ++i) {
        SearchArgs a;
        a.fuzzy_dist = 1;
        run("fuzzy", word_in(100, 5000), nullptr, plain, a, tf);
        run("phrase", "\"" + word_in(0, 20) + " " + word_in(0, 20) + "\"", nullptr, query, SearchArgs{}, tph);
        SearchArgs h;
        h.highlight = true;
        h.return_content = true;
        run("highlight", word_in(200, 2000) + " " + word_in(0, 50), nullptr, bm25, h, thl);
    }
    const Stats f = stats_of(tf), ph = stats_of(tph), hl = stats_of(thl);
    std::printf("\nsearch, fuzzy_dist=1, 1 term:        median %.3f ms, p99 %.3f ms\n", f.median, f.p99);
    std::printf("search_query, 2-word phrase:        median %.3f ms, p99 %.3f ms\n", ph.median, ph.p99);
    std::printf("search_bm25 + content + highlights: median %.3f ms, p99 %.3f ms\n", hl.median, hl.p99);

    // Publication: a reader after k writes copies the delta's maps once; its cost grows with
    // the delta, not with the base.
    std::printf("\nfirst read after k single-document writes (publication of the delta):\n");
    size_t next = n;
    auto add_docs = [&](size_t k) {
        for (size_t i = 0; i < k; ++i, ++next) {
            std::string text;
            while (text.size() < 1024) text += vocab[zipf(rng)] + " ";
            (void)core.insert_in_mem_inner("doc" + std::to_string(next), text, std::nullopt, "{}", nullptr, false);
            republish(core, st);
        }
    };
    for (size_t k : {1, 10, 100, 500}) {
        add_docs(k);
        const auto t0 = Clock::now();
        const auto s2 = load_published(lock, core, st);
        std::printf("  delta of %5zu docs: %8.1f us\n", s2->delta->inserted(),
                    std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // Single writes each followed by a read, as a store serving both sees them: publication cost
    // at the median and tail while the delta grows and folds (about √N documents). Once with
    // the reader done before the next write, once with it still holding its snapshot.
    for (const bool held : {false, true}) {
        std::vector<double> us;
        std::shared_ptr<const Snapshot> holding;
        for (int i = 0; i < 3000; ++i) {
            add_docs(1);
            const auto t0 = Clock::now();
            auto s2 = load_published(lock, core, st);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (held) holding = std::move(s2);
        }
        std::sort(us.begin(), us.end());
        std::printf("publication after each of 3000 single writes, %s: median %.1f us, p90 %.1f us, p99 %.1f us\n",
                    held ? "reader still holding the last snapshot" : "no reader holding a snapshot",
                    us[us.size() / 2], us[us.size() * 9 / 10], us[us.size() * 99 / 100]);
    }
    {
        // A fold as the store makes them, of a delta of √N documents (inserted without the
        // republish that would fold part of them on the way).
        fold_reset(core, st);
        const size_t sqrt_n = static_cast<size_t>(std::sqrt(static_cast<double>(core.doc_count())));
        for (size_t i = 0; i < sqrt_n; ++i, ++next) {
            std::string text;
            while (text.size() < 1024) text += vocab[zipf(rng)] + " ";
            (void)core.insert_in_mem_inner("doc" + std::to_string(next), text, std::nullopt, "{}", nullptr, false);
        }
        const auto t0 = Clock::now();
        fold_reset(core, st);
        std::printf("fold of a %zu-document delta (sqrt N): %.1f ms\n", sqrt_n, ms_since(t0));
    }
    // Memory held by a pinned snapshot while the writer goes on (and folds).
    {
        const double before = resident_mib();
        const auto pinned = load_published(lock, core, st);
        for (int i = 0; i < 100; ++i) {
            add_docs(100);
            (void)load_published(lock, core, st);
        }
        std::printf("\n10,000 more inserts, publishing every 100: resident %+.0f MiB with a snapshot pinned\n",
                    resident_mib() - before);
    }
    {
        const double before = resident_mib();
        for (int i = 0; i < 100; ++i) {
            add_docs(100);
            (void)load_published(lock, core, st);
        }
        std::printf("10,000 more inserts, publishing every 100: resident %+.0f MiB with none pinned\n",
                    resident_mib() - before);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
