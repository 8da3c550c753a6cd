// Filter costs over a large writer's index: parsing and validating a typical ~200-byte filter,
// and evaluating string equalities (a value held by ~1,000 documents, a value held by one)
// and a conjunction with a numeric range, over 1,000,000 documents with metadata.
//
// Usage: filter_bench [documents=1000000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "core/filter/filter.h"
#include "core/filter/filter_eval.h"
#include "core/index/core_index.h"

using namespace quelvarn;
using Clock = std::chrono::steady_clock;

namespace {

// Runs f the given number of times, timing each call in microseconds, then sorts and returns the
// element at size/2. With an odd count that is the true median: 201 runs give index 100, the 101st
// fastest. f's result is discarded, so callers that need it store it themselves.
template <class F>
double median_us(int runs, F&& f) {
    std::vector<double> us;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // strtoull yields 0 for a non-numeric argument, which indexes no documents at all.
    const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::string dir = std::filesystem::temp_directory_path() / "qv-filter-bench";
    auto fresh = bench::open_fresh_index(dir);
    if (!fresh) return 1;
    CoreIndex& core = *fresh;
    std::printf("indexing %zu documents with metadata...\n", n);
    for (size_t d = 0; d < n; ++d) {
        // Values follow from d. author cycles over 1,000 names, so "author7" matches n/1000
        // documents (1,000 at the default). uid is unique, so "u123456" matches one document only
        // when n exceeds 123456. year is 1950 + d%70, tags come from d%13 and d%17, and draft is
        // true when d%5 == 0.
        const std::string meta = "{\"author\":\"author" + std::to_string(d % 1000) + "\",\"uid\":\"u" +
                                 std::to_string(d) + "\",\"year\":" + std::to_string(1950 + d % 70) +
                                 ",\"tags\":[\"t" + std::to_string(d % 13) + "\",\"t" + std::to_string(d % 17) +
                                 "\"],\"draft\":" + (d % 5 ? "false" : "true") + "}";
        // A failed insert returns 1 at once, without removing the directory.
        if (!core.insert_in_mem_inner("d" + std::to_string(d), "x", std::nullopt, meta, nullptr, false).is_ok()) {
            return 1;
        }
    }

    const std::string typical =
        R"({"$and": [{"author": {"$in": ["author1", "author2", "author3"]}}, {"year": {"$gte": 1990, "$lt": 2010}}],)"
        R"( "draft": false, "tags": {"$nin": ["t4", "t5"]}, "$or": [{"uid": {"$exists": true}}, {"x": null}]})";
    // 20001 is odd, so median_us picks the middle sample exactly.
    const double parse_us = median_us(20001, [&] { (void)parse_filter(typical); });
    std::printf("parse_filter of a %zu-byte filter: %.2f us median\n", typical.size(), parse_us);

    // take_value is called without checking the parse, so these literal filters must stay valid.
    const JsonValue common = parse_filter(R"({"author": "author7"})").take_value();
    const JsonValue single = parse_filter(R"({"uid": "u123456"})").take_value();
    const JsonValue range = parse_filter(R"({"author": "author7", "year": {"$gte": 1990}})").take_value();
    const JsonValue full = parse_filter(typical).take_value();
    uint64_t hits = 0;
    // hits is overwritten on every run, so each printout shows the count from the last evaluation
    // of the filter just timed.
    auto eval_us = [&](const JsonValue& f) {
        return median_us(201, [&] { hits = evaluate_filter(core, f).cardinality(); });
    };
    double us = eval_us(common);
    std::printf("string equality, %llu hits:           %8.1f us median\n", static_cast<unsigned long long>(hits), us);
    us = eval_us(single);
    std::printf("string equality, %llu hit:             %8.1f us median\n", static_cast<unsigned long long>(hits), us);
    us = eval_us(range);
    std::printf("equality + range, %llu hits:           %8.1f us median\n", static_cast<unsigned long long>(hits), us);
    us = eval_us(full);
    std::printf("the typical filter, %llu hits:      %8.1f us median\n", static_cast<unsigned long long>(hits), us);
    std::filesystem::remove_all(dir);
    return 0;
}
