// Cost of aggregate_unique over one million documents grouped by a string field and ordered
// by a numeric one, the case the value indexes answer without reading stored metadata except
// for the representatives. Timed: filter evaluation ({} selects every live document) plus the
// grouping, choice of representatives, ordering and JSON output, as the handle method runs it
// under the index read lock. Two group counts are measured, since each representative costs a
// metadata read and parse; the stored-metadata path is timed once for comparison.
//
// Usage: aggregate_bench [documents=1000000] [groups]  (default: 1000 and 100000 groups)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "core/filter/aggregate.h"
#include "core/filter/filter.h"
#include "core/filter/filter_eval.h"
#include "core/index/core_index.h"
#include "core/mvcc/publish.h"

using namespace quelvarn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 11;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

Result<std::string> aggregate_all(const CoreIndex& core, const JsonValue& filter, const AggregateRequest& req,
                                  AggregateStrategy strategy) {
    return aggregate_unique(core, evaluate_filter(core, filter), req, strategy);
}

void bench_groups(const std::string& dir, uint32_t docs, uint32_t groups) {
    auto fresh = bench::open_fresh_index(dir);
    if (!fresh) std::exit(1);
    CoreIndex& core = *fresh;
    PublishState publish;
    std::mt19937_64 rng(42);
    const auto b0 = Clock::now();
    char meta[160];
    for (uint32_t i = 0; i < docs; ++i) {
        // Prices in cents: integral values, the usual shape of a numeric sort field.
        const double price = static_cast<double>(rng() % 1000000) / 100.0;
        std::snprintf(meta, sizeof meta, R"({"cat":"c%u","price":%.2f,"name":"item %u","stock":%u})",
                      static_cast<unsigned>(rng() % groups), price, i, static_cast<unsigned>(rng() % 50));
        Status s = core.insert_in_mem_inner("d" + std::to_string(i), "x", std::nullopt, meta, nullptr, false);
        if (!s.is_ok()) {
            std::fprintf(stderr, "insert failed: %s\n", s.error().message().c_str());
            std::exit(1);
        }
        // Keep the writer's delta small, as publication would.
        if (i % 65536 == 65535) fold_reset(core, publish);
    }
    fold_reset(core, publish);
    const double build_ms = ms_since(b0);

    const JsonValue filter = parse_filter("{}").take_value();
    const std::vector<std::string> fields = {"name", "price"};
    const AggregateRequest req{"cat", "price", fields, true, std::nullopt};
    std::vector<double> ms;
    size_t bytes = 0;
    for (int run = 0; run < kRuns; ++run) {
        const auto t0 = Clock::now();
        auto r = aggregate_all(core, filter, req, AggregateStrategy::Auto);
        ms.push_back(ms_since(t0));
        bytes = r.value().size();
    }
    std::sort(ms.begin(), ms.end());
    const auto s0 = Clock::now();
    auto stored = aggregate_all(core, filter, req, AggregateStrategy::StoredMetadata);
    const double stored_ms = ms_since(s0);
    const bool same = stored.value().size() == bytes;

    std::printf("%u docs, %6u groups (%s): indexed %7.1f ms median of %d (min %.1f, max %.1f); "
                "stored metadata %7.1f ms; output %zu bytes%s; build %.1f s\n",
                docs, groups,
                choose_aggregate_strategy(core, core.valid, req) == AggregateStrategy::Indexed ? "indexed" : "STORED",
                ms[kRuns / 2], kRuns, ms.front(), ms.back(), stored_ms, bytes, same ? "" : " (MISMATCH)",
                build_ms / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t docs = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
    const std::string dir = std::filesystem::temp_directory_path() / "qv-aggregate-bench";
    std::vector<uint32_t> group_counts = {1000, 100000};
    if (argc > 2) group_counts = {static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10))};
    for (const uint32_t groups : group_counts) bench_groups(dir, docs, groups);
    std::filesystem::remove_all(dir);
    return 0;
}
