// Range-predicate cost of the numeric bit-sliced index over a whole field.
//
// One million documents each hold one random value; the timed operation is the range
// lo < value <= hi over every document as candidates, built the way filter evaluation
// chains a conjunction (the second comparison runs on the first one's answer). Two fields
// are measured: full-precision doubles, which populate all 64 slices (the worst case), and
// small integers, which leave most mantissa slices empty.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "core/filter/bsi.h"

using namespace quelvarn;

namespace {

constexpr uint32_t kDocs = 1'000'000;
constexpr int kRuns = 20;

double median_range_ms(const NumericBsiIndex& idx, const Roaring& all, double lo, double hi,
                       uint64_t& hits) {
    std::vector<double> ms;
    for (int run = 0; run < kRuns; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        const Roaring above = idx.greater_than(all, lo);
        const Roaring range = idx.less_or_equal(above, hi);
        const auto t1 = std::chrono::steady_clock::now();
        hits = range.cardinality();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return (ms[kRuns / 2 - 1] + ms[kRuns / 2]) / 2;
}

template <class Gen>
void bench_field(const char* name, Gen gen, double lo, double hi) {
    std::mt19937_64 rng(42);
    NumericBsiIndex idx;
    const auto b0 = std::chrono::steady_clock::now();
    for (uint32_t doc = 0; doc < kDocs; ++doc) idx.insert(doc, gen(rng));
    const auto b1 = std::chrono::steady_clock::now();

    Roaring all;
    all.addRange(0, kDocs);
    uint64_t hits = 0;
    const double ms = median_range_ms(idx, all, lo, hi, hits);
    std::printf("%-22s build %7.1f ms   range (%g, %g]: %8.3f ms median of %d   (%llu hits)\n",
                name, std::chrono::duration<double, std::milli>(b1 - b0).count(), lo, hi, ms, kRuns,
                static_cast<unsigned long long>(hits));
}

}  // namespace

int main() {
    std::printf("numeric bit-sliced index, %u documents, all documents as candidates\n", kDocs);
    bench_field(
        "random doubles",
        [](std::mt19937_64& rng) { return std::uniform_real_distribution<double>(-1e6, 1e6)(rng); },
        -250000.0, 250000.0);
    bench_field(
        "integers 0..9999", [](std::mt19937_64& rng) { return double(rng() % 10000); }, 2500.0,
        7500.0);
    return 0;
}
