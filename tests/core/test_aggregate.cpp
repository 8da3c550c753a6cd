// The indexed grouping path against the stored-metadata path on the same documents. Python
// cannot choose the path, and its stores are too small to reach the sort-value lookup used
// when the matches are a thin slice of the id range.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/filter/aggregate.h"
#include "core_index_fixture.h"

namespace quelvarn {
namespace {

class AggregateTest : public testing_support::CoreIndexFixture {
protected:
    void add(const std::string& id, const std::string& meta) {
        Status s = core_->insert_in_mem_inner(id, "body", std::nullopt, meta, nullptr, true);
        ASSERT_TRUE(s.is_ok()) << s.error().message();
    }

    std::string run(const Roaring& matches, const AggregateRequest& req, AggregateStrategy strategy) {
        auto r = aggregate_unique(*core_, matches, req, strategy);
        EXPECT_TRUE(r.is_ok()) << r.error().message();
        return r.is_ok() ? r.value() : std::string();
    }
};

TEST_F(AggregateTest, IndexedPathAgreesWithStoredMetadata) {
    // Sort values mix integers (most slices the same for every document) with fractions,
    // negatives and full-precision values (slices that split the documents), and repeat, so
    // ties between documents and between groups occur. Field g has many small groups, h three
    // large ones, one of which (h2) holds only the lowest values, and m ten whose value ranges
    // are staggered and overlap.
    for (int i = 0; i < 3000; ++i) {
        double n = static_cast<double>((i * 7919) % 101 - 50) + (i % 3) * 0.25;
        if (i % 5 == 0) n += i * 1e-9;  // full-precision values: the low slices split too
        if (i % 3 == 2) n -= 1000;
        n += (i % 10) * 7;
        char number[32];
        std::snprintf(number, sizeof number, "%.17g", n);
        std::string group = "\"g" + std::to_string((i * 31) % 499) + "\"";
        if (i % 11 == 0) group = "[" + group + ",\"shared\"]";
        add("d" + std::to_string(i), "{\"g\":" + group + ",\"h\":\"h" + std::to_string(i % 3) +
                                         "\",\"m\":\"m" + std::to_string(i % 10) + "\",\"n\":" + number + ",\"k\":" + std::to_string(i) + "}");
    }
    Roaring all = core_->valid;
    Roaring sparse;  // far fewer matches than ids below the largest one
    for (uint32_t i = 5; i < 3000; i += 41) sparse.add(i);
    Roaring tail;
    tail.addRange(2990, 3000);
    const std::vector<std::string> fields = {"k", "n"};

    for (const Roaring* matches : {&all, &sparse, &tail}) {
        for (const char* group : {"g", "h", "m"}) {
            for (const char* sort : {"n", "id"}) {
                for (const bool desc : {true, false}) {
                    AggregateRequest req{group, sort, fields, desc, std::nullopt};
                    ASSERT_EQ(choose_aggregate_strategy(*core_, *matches, req), AggregateStrategy::Indexed);
                    const std::string indexed = run(*matches, req, AggregateStrategy::Auto);
                    EXPECT_EQ(indexed, run(*matches, req, AggregateStrategy::StoredMetadata))
                        << group << " sort " << sort << " desc " << desc << " matches " << matches->cardinality();
                    EXPECT_GT(indexed.size(), 2u);
                }
            }
        }
    }
}

TEST_F(AggregateTest, StrategyFollowsWhatTheIndexesHold) {
    add("a", R"({"g":"x","n":1,"s":"text"})");
    add("b", R"({"g":7,"n":2})");
    add("c", R"({"g":{"o":1},"n":3})");
    add("d", R"({"g":"y"})");
    const std::vector<std::string> none;
    auto strategy = [&](std::initializer_list<uint32_t> ids, const char* sort) {
        Roaring m;
        for (uint32_t id : ids) m.add(id);
        return choose_aggregate_strategy(*core_, m, AggregateRequest{"g", sort, none, true, std::nullopt});
    };
    EXPECT_EQ(strategy({0}, "n"), AggregateStrategy::Indexed);
    EXPECT_EQ(strategy({0, 3}, "id"), AggregateStrategy::Indexed);
    EXPECT_EQ(strategy({0, 3}, "n"), AggregateStrategy::StoredMetadata);  // d has no n
    EXPECT_EQ(strategy({0, 1}, "n"), AggregateStrategy::StoredMetadata);  // a number to group by
    EXPECT_EQ(strategy({0, 2}, "n"), AggregateStrategy::StoredMetadata);  // an unindexable value
    EXPECT_EQ(strategy({0}, "s"), AggregateStrategy::StoredMetadata);     // a string to sort by
    EXPECT_EQ(choose_aggregate_strategy(*core_, core_->valid, AggregateRequest{"n", "id", none, true, std::nullopt}),
              AggregateStrategy::StoredMetadata);  // no value keys at all
}

}  // namespace
}  // namespace quelvarn
