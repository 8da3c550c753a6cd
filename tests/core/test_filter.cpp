// The filter language (validation messages, parse errors, sort order) and filter evaluation
// on the writer's index and on published snapshots, which must always agree.
#include <gtest/gtest.h>

#include "core_index_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/filter/filter.h"
#include "core/filter/filter_eval.h"
#include "core/index/core_index.h"
#include "core/mvcc/publish.h"

namespace fs = std::filesystem;
using namespace quelvarn;

namespace {

// Parses JSON that a test expects to be well-formed. A parse failure is recorded as a non-fatal
// test failure naming the text, and the caller gets a default JsonValue instead of an abort, so
// the test keeps running and its later expectations fail too.
JsonValue parse_ok(const std::string& text) {
    auto r = parse_json(text);
    EXPECT_TRUE(r.is_ok()) << text;
    return r.is_ok() ? r.take_value() : JsonValue();
}

// Wraps inner in n copies of open and n copies of close. For example, nested("[", "1", "]", 2)
// gives "[[1]]". The tests use it to build filters whose depth is set by n alone.
std::string nested(const std::string& open, const std::string& inner, const std::string& close, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += inner;
    for (int i = 0; i < n; ++i) s += close;
    return s;
}

}  // namespace

// ---- Language -------------------------------------------------------------------------------

struct LanguageCase {
    // Raw filter text. Each invalid case also goes through parse_ok and validate_filter, so the
    // text must be well-formed JSON even when the filter itself is rejected.
    const char* filter;
    const char* message;  // nullptr: valid
};

// Each invalid filter must fail with exactly the expected message, compared in full. This includes
// the doubled space where the field name is empty and the hint text for array equality. Each valid
// one must parse.
TEST(FilterLanguage, ValidationMessages) {
    // Nested faults report from the level where they occur. For example, {"$and": [1]} fails on
    // the element, not the array, and a field-level $not reports the inner operator's error under
    // the outer field's name.
    const LanguageCase cases[] = {
        {"[]", "filter must be a JSON object"},
        {"\"x\"", "filter must be a JSON object"},
        {"3", "filter must be a JSON object"},
        {"null", "filter must be a JSON object"},
        {R"({"$or": {}})", "$or requires an array"},
        {R"({"$and": 5})", "$and requires an array"},
        {R"({"$and": [1]})", "filter must be a JSON object"},
        {R"({"$or": [{"a": 1}, {"$bad": 1}]})", "unknown top-level operator $bad"},
        {R"({"$not": []})", "$not requires an object"},
        {R"({"$not": {"n": []}})",
         R"(array equality on field n is not supported; use {"n": "value"} for membership or $in for a set)"},
        {R"({"$nor": []})", "unknown top-level operator $nor"},
        {R"({"tags": ["a"]})",
         R"(array equality on field tags is not supported; use {"tags": "value"} for membership or $in for a set)"},
        {R"({"": []})",
         R"(array equality on field  is not supported; use {"": "value"} for membership or $in for a set)"},
        {R"({"n": {}})", "empty operator object on field n"},
        {R"({"n": {"$gt": "5"}})", "$gt on field n requires a number, got a string"},
        {R"({"n": {"$gte": null}})", "$gte on field n requires a number, got null"},
        {R"({"n": {"$lt": true}})", "$lt on field n requires a number, got a boolean"},
        {R"({"n": {"$lte": [1]}})", "$lte on field n requires a number, got an array"},
        {R"({"n": {"$gt": {}}})", "$gt on field n requires a number, got an object"},
        {R"({"n": {"$eq": [1]}})",
         "$eq on field n requires a scalar or null, got an array; use $eq with a single value or $in/$nin for a set"},
        {R"({"n": {"$ne": [1]}})",
         "$ne on field n requires a scalar or null, got an array; use $ne with a single value or $in/$nin for a set"},
        {R"({"n": {"$ne": {}}})", "$ne on field n requires a scalar or null, got an object"},
        {R"({"n": {"$in": [[1]]}})", "$in on field n takes scalar values"},
        {R"({"n": {"$nin": [1, {}]}})", "$nin on field n takes scalar values"},
        {R"({"n": {"$in": {}}})", "$in requires an array (or a single scalar) on field n"},
        {R"({"n": {"$nin": {}}})", "$nin requires an array (or a single scalar) on field n"},
        {R"({"n": {"$exists": "yes"}})",
         "$exists on field n requires a boolean (0/1/null are accepted as false/true/false), got a string"},
        {R"({"n": {"$exists": []}})",
         "$exists on field n requires a boolean (0/1/null are accepted as false/true/false), got an array"},
        {R"({"n": {"$exists": {}}})",
         "$exists on field n requires a boolean (0/1/null are accepted as false/true/false), got an object"},
        {R"({"n": {"$regex": "a"}})", "unknown operator $regex on field n"},
        {R"({"n": {"gt": 1}})", "unknown operator gt on field n"},
        {R"({"n": {"$not": [1]}})",
         R"(array equality on field n is not supported; use {"n": "value"} for membership or $in for a set)"},
        {R"({"n": {"$not": {"$not": {"$foo": 1}}}})", "unknown operator $foo on field n"},
        // The first failure in ascending member order wins, at every level.
        {R"({"b": [], "a": {}})", "empty operator object on field a"},
        {R"({"n": {"$lt": "x", "$gt": "y"}})", "$gt on field n requires a number, got a string"},
        {R"({"z": 1, "$and": [{"a": {}}]})", "empty operator object on field a"},
        // Valid filters.
        {"{}", nullptr},
        {R"({"n": {"$in": 5}})", nullptr},
        {R"({"n": {"$nin": null}})", nullptr},
        {R"({"n": {"$in": [1, "a", true, null]}})", nullptr},
        {R"({"n": {"$not": {"$not": {"$gt": 1}}}})", nullptr},
        {R"({"n": {"$gt": 1e400}})", nullptr},
        {R"({"n": {"$exists": 0}, "m": {"$exists": null}})", nullptr},
        {R"({"n": 9007199254740993, "$or": [], "$and": [], "$not": {}})", nullptr},
        {R"({"n": {"$eq": null, "$ne": 3}})", nullptr},
    };
    for (const LanguageCase& c : cases) {
        // Tags every failure inside this iteration with the filter text, since the cases share one
        // loop.
        SCOPED_TRACE(c.filter);
        auto r = parse_filter(c.filter);
        // A null message marks a valid filter. The streamed error() is only evaluated by gtest
        // when the expectation fails, so it is never read from an ok result.
        if (c.message == nullptr) {
            EXPECT_TRUE(r.is_ok()) << r.error().message();
            continue;
        }
        // Must be fatal: the lines below read r.error(), which is only meaningful on a failed
        // result.
        ASSERT_FALSE(r.is_ok());
        EXPECT_TRUE(r.error().is_python());
        EXPECT_EQ(r.error().python_class(), PyExc::ValueError);
        // parse_filter prefixes the bare validation message with "Invalid filter: ".
        EXPECT_EQ(r.error().message(), std::string("Invalid filter: ") + c.message);
        // validate_filter alone gives the bare message.
        EXPECT_EQ(validate_filter(parse_ok(c.filter)).error().message(), c.message);
    }
}

// JSON syntax errors carry a different prefix ("Invalid Filter JSON: ", capital F) from validation
// errors. Input nested far past the parser's depth limit must also come back as that error.
TEST(FilterLanguage, InvalidJsonAndHostileNesting) {
    // Covers truncated input, empty input, single-quoted keys and trailing text after a complete
    // object.
    for (const char* text : {R"({"a":)", "", "{'a': 1}", R"({"a": 1} x)"}) {
        auto r = parse_filter(text);
        ASSERT_FALSE(r.is_ok()) << text;
        EXPECT_EQ(r.error().python_class(), PyExc::ValueError);
        // rfind(prefix, 0) only tries position 0, so it returns 0 exactly when the message starts
        // with the prefix.
        EXPECT_EQ(r.error().message().rfind("Invalid Filter JSON: ", 0), 0u) << r.error().message();
        // The syntax error must carry a location, checked here only by the word "line".
        EXPECT_NE(r.error().message().find("line"), std::string::npos) << r.error().message();
    }
    // Far beyond the nesting limit: an error, not a stack overflow.
    for (const std::string& text :
         {nested(R"({"$not":)", "{}", "}", 100000), nested(R"({"$and":[)", "{}", "]}", 100000),
          R"({"n":)" + nested(R"({"$not":)", "1", "}", 100000) + "}"}) {
        auto r = parse_filter(text);
        ASSERT_FALSE(r.is_ok());
        // The JSON prefix shows the depth is rejected while parsing, before validation or
        // evaluation walks the tree.
        EXPECT_EQ(r.error().message().rfind("Invalid Filter JSON: ", 0), 0u);
    }
}

TEST(FilterLanguage, SortOrder) {
    // Listed in ascending order: false before true, booleans before numbers, numbers before
    // strings. Strings compare by bytes, so "A" (0x41) precedes "a" (0x61) and "a" precedes its
    // extension "ab".
    const std::vector<std::string> ordered = {"false", "true", "-1", "1e400", "2.5", "\"A\"", "\"a\"", "\"ab\""};
    for (size_t i = 0; i < ordered.size(); ++i) {
        for (size_t j = 0; j < ordered.size(); ++j) {
            // The expected value comes from the list positions, so json_sort_cmp must return
            // exactly -1, 0 or 1, not just any value of the right sign.
            const int want = i < j ? -1 : (i > j ? 1 : 0);
            // 1e400 has no finite double and sorts as 0, between -1 and 2.5.
            EXPECT_EQ(json_sort_cmp(parse_ok(ordered[i]), parse_ok(ordered[j])), want)
                << ordered[i] << " vs " << ordered[j];
        }
    }
    // Null, arrays and objects all tie with each other. Compared against "zzz", each sorts after
    // it, so they sort after strings.
    const std::vector<std::string> tied = {"null", "[1]", "{}", "{\"a\": 1}"};
    for (const auto& a : tied) {
        EXPECT_EQ(json_sort_cmp(parse_ok("\"zzz\""), parse_ok(a)), -1);
        for (const auto& b : tied) EXPECT_EQ(json_sort_cmp(parse_ok(a), parse_ok(b)), 0);
    }
    // Integer and decimal forms of the same number compare equal.
    EXPECT_EQ(json_sort_cmp(parse_ok("1"), parse_ok("1.0")), 0);
    EXPECT_EQ(json_sort_cmp(parse_ok("1e400"), parse_ok("0")), 0);
    EXPECT_EQ(json_sort_cmp(parse_ok("\"\\u00e9\""), parse_ok("\"z\"")), 1);  // bytes, not signed chars
}

// Cheap filters are the empty filter, plain string, boolean or id equality, and $in over strings
// only or on id. Number equality, null, mixed-type $in, $ne, $exists, ranges, an empty $or and
// $not are expensive.
TEST(FilterLanguage, ExpensiveFilters) {
    const std::pair<const char*, bool> cases[] = {
        {"{}", false},
        {R"({"c": "red", "b": true, "id": 7})", false},
        {R"({"n": {"$gt": 1}})", true},
        {R"({"n": {"$gt": "x"}})", false},  // never valid, but cheap to reject
        {R"({"n": 5})", true},
        {R"({"n": null})", true},
        {R"({"n": {"$in": ["a", "b"]}})", false},
        {R"({"n": {"$in": ["a", 1]}})", true},
        {R"({"id": {"$in": [1, 2]}})", false},
        {R"({"n": {"$ne": "a"}})", true},
        {R"({"n": {"$exists": true}})", true},
        {R"({"$or": []})", true},
        {R"({"$not": {}})", true},
        {R"({"$and": [{"c": "red"}], "n": null})", false},  // an array $and decides alone
        {R"({"$and": [{"c": "red"}, {"$or": []}]})", true},
        {R"({"$and": 1, "n": null})", true},
    };
    // Structured bindings unpack each pair into the filter text and the expected flag.
    for (const auto& [text, want] : cases) EXPECT_EQ(is_expensive_filter(parse_ok(text)), want) << text;
}

// ---- Evaluation ------------------------------------------------------------------------------

namespace {

// Documents go through the writer; fold moves them into the published base. Every evaluation runs
// twice, once on the writer's index and once on a snapshot built from the same state, and the two
// answers must agree.
class FilterEval : public testing_support::CoreIndexFixture {
protected:

    // Inserts without publishing; view() then shows the change through the current delta.
    void add(const std::string& id, const std::string& meta) {
        // Every document gets the same content "body", so only the metadata differs between
        // documents. A failed ASSERT returns from add alone; the calling test continues.
        Status s = core_->insert_in_mem_inner(id, "body", std::nullopt, meta, nullptr, true);
        ASSERT_TRUE(s.is_ok()) << s.error().message();
    }
    // After a fold the tests treat earlier inserts as part of the base. Later adds and deletes
    // live only in the delta until the next fold.
    void fold() { fold_reset(*core_, st_); }

    // What a reader would pin right now: the current base plus a copy of the writer's delta.
    std::shared_ptr<const Snapshot> view() {
        // Only the base of the currently published snapshot is reused; the delta is taken from the
        // writer as it stands now.
        auto cur = st_.current->load();
        auto s = std::make_shared<Snapshot>();
        s->base = cur->base;
        s->delta = std::make_shared<const Delta>(core_->delta);
        return s;
    }

    // Maps each internal id in the bitmap to its external id through the store. The ordered set
    // makes comparisons independent of bitmap order.
    std::set<std::string> names(const Roaring& r) const {
        std::set<std::string> out;
        for (uint32_t id : r) out.insert(core_->store.get_external_id(id));
        return out;
    }

    // The writer's answer, checked against the snapshot's answer for the same filter.
    std::set<std::string> eval(const std::string& text, const Roaring* candidates = nullptr) {
        // An invalid filter records a failure and returns an empty set, so the caller's
        // expectation fails as well rather than passing by accident.
        auto f = parse_filter(text);
        EXPECT_TRUE(f.is_ok()) << text << ": " << (f.is_ok() ? "" : f.error().message());
        if (!f.is_ok()) return {};
        // A null candidates pointer means no narrowing. Otherwise the answer is limited to the
        // candidate ids that are still live.
        const std::set<std::string> writer = names(evaluate_filter(*core_, f.value(), candidates));
        auto snap = view();
        // Same parsed filter and same candidates, evaluated through a ReadView over the snapshot
        // instead of the writer's index.
        const std::set<std::string> reader = names(evaluate_filter(ReadView(*snap), f.value(), candidates));
        // A disagreement is reported here, but the writer's answer is still returned for the
        // caller's own check.
        EXPECT_EQ(writer, reader) << text;
        return writer;
    }

    // Dereferences the lookup without a check, so callers pass only external ids they inserted.
    uint32_t internal(const std::string& id) const { return *core_->store.lookup_ext_id(id); }
};

using Names = std::set<std::string>;

}  // namespace

TEST_F(FilterEval, OperatorsAgainstSmallCorpus) {
    // The corpus mixes arrays, mixed-type arrays, null, missing fields, huge integers, 1e400,
    // -0.0, metadata named id/_id, and an empty object.
    add("d1", R"({"c": "red", "n": 5, "tags": ["a", "b"], "flag": true})");
    add("d2", R"({"c": "blue", "n": 5.0, "tags": "a"})");
    // d3's n is an array. Equality looks inside it (n: 5 and n: 6 both match d3), but no range
    // case ever returns d3.
    add("d3", R"({"c": "red", "n": [5, 6], "flag": false})");
    // d4 and d5 hold two integers that differ by one. The cases below must tell them apart, so
    // equality cannot go through doubles.
    add("d4", R"({"n": 9007199254740993, "c": null})");
    add("d5", R"({"n": 9007199254740992, "tags": [1.5, "x", null]})");
    // d6's n is 1e400. No equality or range case below returns d6, while $ne and {} do.
    add("d6", R"({"other": {"deep": 1}, "n": 1e400})");
    // d7's n is -0.0, which the cases below treat as 0: it matches n: 0, $lte 0 and $gte 0 with
    // $lt 1.
    add("d7", R"({"n": -0.0, "id": "fake", "_id": "fake2"})");
    add("d8", "{}");
    // Folded, so every case here is answered from the base with an empty delta.
    fold();
    const struct {
        const char* filter;
        Names want;
    } cases[] = {
        {"{}", {"d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8"}},
        {R"({"$or": []})", {}},
        {R"({"$not": {}})", {}},
        {R"({"$and": []})", {"d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8"}},
        {R"({"tags": "a"})", {"d1", "d2"}},
        {R"({"tags": 1.5})", {"d5"}},
        {R"({"flag": true})", {"d1"}},
        {R"({"flag": false})", {"d3"}},
        {R"({"n": 5})", {"d1", "d2", "d3"}},
        {R"({"n": {"$eq": 5}})", {"d1", "d2", "d3"}},
        {R"({"n": {"$gt": 4}})", {"d1", "d2", "d4", "d5"}},
        {R"({"n": {"$gt": 4, "$lt": 100}})", {"d1", "d2"}},
        {R"({"n": {"$gte": 5, "$lte": 5}})", {"d1", "d2"}},
        {R"({"n": {"$lte": 0}})", {"d7"}},
        {R"({"n": {"$gte": 0, "$lt": 1}})", {"d7"}},
        {R"({"n": 0})", {"d7"}},
        {R"({"n": 9007199254740993})", {"d4"}},
        {R"({"n": 9007199254740992})", {"d5"}},
        {R"({"n": {"$ne": 9007199254740993}})", {"d1", "d2", "d3", "d5", "d6", "d7", "d8"}},
        {R"({"n": {"$gte": 9007199254740992}})", {"d4", "d5"}},
        {R"({"n": 6})", {"d3"}},
        {R"({"n": {"$ne": 5}})", {"d4", "d5", "d6", "d7", "d8"}},
        {R"({"c": {"$ne": "red"}})", {"d2", "d4", "d5", "d6", "d7", "d8"}},
        {R"({"c": {"$nin": ["red"]}})", {"d2", "d4", "d5", "d6", "d7", "d8"}},
        {R"({"c": {"$in": ["red", "blue"]}})", {"d1", "d2", "d3"}},
        {R"({"c": {"$in": "blue"}})", {"d2"}},
        {R"({"c": {"$in": [null, "blue"]}})", {"d2", "d4", "d5", "d6", "d7", "d8"}},
        {R"({"c": null})", {"d4", "d5", "d6", "d7", "d8"}},
        {R"({"c": {"$ne": null}})", {"d1", "d2", "d3"}},
        {R"({"c": {"$exists": true}})", {"d1", "d2", "d3"}},
        {R"({"c": {"$exists": 1}})", {"d1", "d2", "d3"}},
        {R"({"c": {"$exists": 0}})", {"d4", "d5", "d6", "d7", "d8"}},
        {R"({"c": {"$exists": null}})", {"d4", "d5", "d6", "d7", "d8"}},
        {R"({"other": {"$exists": true}})", {"d6"}},
        {R"({"never": null})", {}},
        {R"({"never": {"$exists": false}})", {}},
        {R"({"never": {"$exists": true}})", {}},
        {R"({"never": {"$ne": "x"}})", {"d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8"}},
        {R"({"c": {"$not": {"$eq": "red"}}})", {"d2", "d4", "d5", "d6", "d7", "d8"}},
        {R"({"n": {"$not": {"$not": {"$gt": 5}}}})", {"d4", "d5"}},
        {R"({"$not": {"c": "red"}, "n": 5})", {"d2"}},
        {R"({"$or": [{"c": "blue"}, {"flag": false}], "n": 5})", {"d2", "d3"}},
        {R"({"$and": [{"n": {"$gt": 1}}, {"c": "red"}]})", {"d1"}},
        {R"({"$and": [{"c": "red"}, {"$not": {"flag": true}}]})", {"d3"}},
        // "id" and "_id" are the external id; metadata members of those names are not indexed.
        {R"({"id": "d3"})", {"d3"}},
        {R"({"_id": "d3"})", {"d3"}},
        {R"({"id": "fake"})", {}},
        {R"({"id": {"$in": ["d1", "d2", "zz"]}})", {"d1", "d2"}},
        {R"({"id": {"$nin": ["d1"]}, "c": "red"})", {"d3"}},
        {R"({"id": {"$ne": "d8"}, "n": {"$lt": 1}})", {"d7"}},
        // Numbers beyond any double: equality answers nothing, ranges answer nothing.
        {R"({"n": 1e400})", {}},
        {R"({"n": {"$ne": 1e400}})", {"d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8"}},
        {R"({"n": {"$gt": -1e400}})", {}},
        {R"({"n": {"$lt": 1e400}})", {}},
        {R"({"n": 1e308})", {}},
        {R"({"n": 123456789012345678901234567890123456789012345678901234567890})", {}},
    };
    // eval also checks that the snapshot gives the same answer as the writer for each case.
    for (const auto& c : cases) EXPECT_EQ(eval(c.filter), c.want) << c.filter;
}

// An id filter with a non-string value matches the external id spelled like the JSON text. So 7
// finds "7" but not "7.0", 7.0 finds "7.0", and true finds "true".
TEST_F(FilterEval, NumericIdLooksUpItsText) {
    add("7", R"({"k": 1})");
    add("true", R"({"k": 2})");
    add("7.0", R"({"k": 3})");
    fold();
    EXPECT_EQ(eval(R"({"id": 7})"), Names{"7"});
    EXPECT_EQ(eval(R"({"id": 7.0})"), Names{"7.0"});
    EXPECT_EQ(eval(R"({"_id": true})"), Names{"true"});
    EXPECT_EQ(eval(R"({"id": {"$in": [7, true]}})"), (Names{"7", "true"}));
    // $ne on id keeps every other document, including "7.0", which is a different text from "7".
    EXPECT_EQ(eval(R"({"id": {"$ne": 7}})"), (Names{"true", "7.0"}));
}

TEST_F(FilterEval, CandidatesNarrowTheAnswerAndNeverResurrectDeletions) {
    // Six documents whose g alternates 0, 1, 0, 1, 0, 1.
    for (int i = 0; i < 6; ++i) add("d" + std::to_string(i), R"({"g": )" + std::to_string(i % 2) + "}");
    fold();
    // Deleted after the fold, so the deletion exists only in the delta.
    core_->delete_in_mem("d2");
    Roaring cand;
    for (const char* id : {"d0", "d1", "d3"}) cand.add(internal(id));
    cand.add(2);      // internal id of the deleted d2
    cand.add(1000);   // never assigned
    // Even the match-all filter returns only live candidates: the deleted id and the
    // never-assigned id 1000 are dropped.
    EXPECT_EQ(eval("{}", &cand), (Names{"d0", "d1", "d3"}));
    // Among d0 (g=0), d1 (g=1) and d3 (g=1), only d0 is not equal to 1.
    EXPECT_EQ(eval(R"({"g": {"$ne": 1}})", &cand), Names{"d0"});
    // A field no document carried matches $ne for every live candidate.
    EXPECT_EQ(eval(R"({"missing": {"$ne": 1}})", &cand), (Names{"d0", "d1", "d3"}));
    EXPECT_EQ(eval(R"({"id": "d0"})", &cand), Names{"d0"});
    // d4 exists and is live but is not a candidate, so the id lookup answers nothing.
    EXPECT_EQ(eval(R"({"id": "d4"})", &cand), Names{});
}

TEST_F(FilterEval, SnapshotAgreesAfterDeletesAndInsertsWithoutAFold) {
    add("a", R"({"c": "red", "n": 1})");
    add("b", R"({"c": "blue", "n": 2})");
    add("c", R"({"c": "red", "n": [3]})");
    fold();
    // Deleting and reinserting "a" within the delta leaves the old "a" in the base. Both
    // evaluators must hide the base copy and show only the new one.
    core_->delete_in_mem("a");
    add("a", R"({"c": "green", "n": 10})");  // same external id, new internal id
    add("d", R"({"c": "red", "fresh": true})");  // a field the base never saw
    // "e" is inserted and deleted within the same delta and must never appear in any answer.
    add("e", R"({"n": 2})");
    core_->delete_in_mem("e");
    auto snap = view();
    ASSERT_TRUE(snap->base->valid.contains(0));  // the base still holds the old "a"
    // The old "a" was red but is deleted. "c" is red from the base and "d" is red from the delta.
    EXPECT_EQ(eval(R"({"c": "red"})"), (Names{"c", "d"}));
    EXPECT_EQ(eval(R"({"id": "a"})"), Names{"a"});
    EXPECT_EQ(eval(R"({"id": "a", "c": "green"})"), Names{"a"});
    EXPECT_EQ(eval(R"({"id": "e"})"), Names{});
    // a has n=10 and b has n=2. c's n is the array [3], which ranges skip, and e is deleted.
    EXPECT_EQ(eval(R"({"n": {"$gte": 1}})"), (Names{"a", "b"}));
    EXPECT_EQ(eval(R"({"n": 2})"), Names{"b"});
    // Only b has n equal to 2. c (array [3]) and d (no n) still count as not equal.
    EXPECT_EQ(eval(R"({"n": {"$ne": 2}})"), (Names{"a", "c", "d"}));
    // A field first seen after the fold is known to the whole snapshot: base documents lack it.
    EXPECT_EQ(eval(R"({"fresh": null})"), (Names{"a", "b", "c"}));
    EXPECT_EQ(eval(R"({"fresh": {"$exists": false}})"), (Names{"a", "b", "c"}));
    // Of the live documents, only a (green) and b (blue) are not red.
    EXPECT_EQ(eval(R"({"$not": {"c": "red"}})"), (Names{"a", "b"}));
    // n: 1 belonged only to the deleted old "a". c matches 3 through its array, and d matches
    // fresh: true.
    EXPECT_EQ(eval(R"({"$or": [{"n": 1}, {"n": 3}, {"fresh": true}]})"), (Names{"c", "d"}));
    // An untouched delta answers from the base alone.
    fold();
    // After the fold the answer is the same as before it: a is green, c and d are red.
    EXPECT_EQ(eval(R"({"c": {"$in": ["red", "green"]}})"), (Names{"a", "c", "d"}));
}

// Nesting depth is checked by the parity of $not chains: an even count cancels and an odd count
// negates.
TEST_F(FilterEval, DeepNestingWithinTheParserLimitEvaluates) {
    add("x", R"({"n": 5})");
    add("y", R"({"n": 6})");
    fold();
    // Even depth cancels out, odd depth negates; deep enough to matter, inside the JSON limit.
    EXPECT_EQ(eval(nested(R"({"$not":)", R"({"n": 5})", "}", 300)), (Names{"x"}));
    EXPECT_EQ(eval(nested(R"({"$not":)", R"({"n": 5})", "}", 301)), (Names{"y"}));
    EXPECT_EQ(eval(nested(R"({"$and":[)", R"({"n": 6})", "]}", 200)), (Names{"y"}));
    // A field-level $not applied 401 times to 5 is an odd count, so it means n is not 5, which
    // selects y.
    EXPECT_EQ(eval(R"({"n":)" + nested(R"({"$not":)", "5", "}", 401) + "}"), (Names{"y"}));
    // At the deepest nesting the parser accepts, validation and evaluation still do their work.
    int deepest = 0;
    while (parse_json(nested(R"({"$not":)", "{}", "}", deepest + 1)).is_ok()) ++deepest;
    // The probe must find a limit above the depths used earlier, or those cases would not have
    // tested what they claim.
    ASSERT_GT(deepest, 400);
    const bool odd = deepest % 2 == 1;
    // {} matches everything, so an odd number of negations around it matches nothing.
    EXPECT_EQ(eval(nested(R"({"$not":)", "{}", "}", deepest)), odd ? Names{} : (Names{"x", "y"}));
    // The {"n": ...} wrapper takes one level, so the chain is one shorter to stay inside the
    // limit. Its parity decides between n not 5 (y) and n equal to 5 (x).
    EXPECT_EQ(eval(R"({"n":)" + nested(R"({"$not":)", "5", "}", deepest - 1) + "}"),
              (deepest - 1) % 2 == 1 ? Names{"y"} : Names{"x"});
}

// ---- Property: the indexes answer what a direct reading of the metadata answers. -------------

namespace {

// A straightforward reading of the filter semantics over parsed metadata, with no index.
class Model {
public:
    // Only live documents. Deletions erase entries here.
    std::map<std::string, JsonValue> live;  // external id -> metadata object
    // Only ever grows: deleted documents' fields stay known. So null and $exists can match a field
    // whose only carriers are gone.
    std::set<std::string> known;            // every field any inserted document carried

    // A linear scan that tests each live document against the whole filter.
    Names eval(const JsonValue& f) const {
        Names out;
        for (const auto& [id, meta] : live) {
            if (matches(f, meta)) out.insert(id);
        }
        return out;
    }

private:
    // Types must match exactly. An integer at or beyond kExactDoubleIntLimit in magnitude is
    // compared as an exact integer, so two large pool values differing by one stay distinct. Other
    // numbers compare as doubles, and a number with no double form matches nothing.
    static bool same_scalar(const JsonValue& doc, const JsonValue& v) {
        if (doc.type() != v.type()) return false;
        if (v.is_bool()) return doc.as_bool() == v.as_bool();
        if (v.is_string()) return doc.as_string() == v.as_string();
        if (v.is_number()) {
            const auto big = [](const JsonValue& x) -> std::optional<__int128> {
                auto n = x.as_integer();
                if (n && (*n >= kExactDoubleIntLimit || *n <= -kExactDoubleIntLimit)) return n;
                return std::nullopt;
            };
            if (auto n = big(v)) return big(doc) == n;
            const auto a = doc.as_double();
            const auto b = v.as_double();
            return a && b && *a == *b;
        }
        return false;
    }
    // An absent field equals nothing. An array equals v when any element equals it as a scalar;
    // elements that are themselves arrays never match.
    static bool equal(const JsonValue* doc, const JsonValue& v) {
        if (doc == nullptr) return false;
        if (same_scalar(*doc, v)) return true;
        if (!doc->is_array()) return false;
        return std::any_of(doc->as_array().begin(), doc->as_array().end(),
                           [&](const JsonValue& e) { return same_scalar(e, v); });
    }
    // Null-style matching: the field must be known, and the document must lack it or hold null.
    bool missing(const std::string& field, const JsonValue* doc) const {
        return known.count(field) != 0 && (doc == nullptr || doc->is_null());
    }
    // A null condition means missing. A bare value means equality. An operator object needs every
    // operator to hold. $ne null means present, while $ne on a value is true for absent fields.
    // $in and $nin treat a lone scalar as a one-element set and run each element through cond, so
    // a null element matches missing fields.
    bool cond(const std::string& field, const JsonValue& c, const JsonValue* doc) const {
        if (c.is_null()) return missing(field, doc);
        if (!c.is_object()) return equal(doc, c);
        for (const auto& [op, v] : c.members()) {
            bool ok = false;
            const bool present = doc != nullptr && !doc->is_null();
            if (op == "$eq") ok = cond(field, v, doc);
            else if (op == "$ne") ok = v.is_null() ? present : !equal(doc, v);
            else if (op == "$in" || op == "$nin") {
                bool any = false;
                for (const JsonValue& e : v.is_array() ? v.as_array() : JsonValue::Array{v}) any |= cond(field, e, doc);
                ok = op == "$in" ? any : !any;
            } else if (op == "$not") ok = !cond(field, v, doc);
            else if (op == "$exists") {
                // Booleans are used as given, numbers are true when non-zero, and null counts as
                // false. For example, $exists 0 asks for a known field that is absent or null.
                const bool want = v.is_bool() ? v.as_bool() : (v.is_number() ? *v.as_double() != 0 : false);
                ok = known.count(field) != 0 && present == want;
            } else {
                // Ranges only match a document value that is itself a number. Arrays, strings and
                // absent fields never match.
                const auto x = doc != nullptr && doc->is_number() ? doc->as_double() : std::nullopt;
                const double y = *v.as_double();
                if (x) ok = op == "$gt" ? *x > y : op == "$gte" ? *x >= y : op == "$lt" ? *x < y : *x <= y;
            }
            if (!ok) return false;
        }
        return true;
    }
    // Every member must hold. An empty $and holds and an empty $or fails. $not negates its whole
    // sub-filter. Any other name is a field condition, given a null pointer when the metadata
    // lacks it.
    bool matches(const JsonValue& f, const JsonValue& meta) const {
        for (const auto& [name, v] : f.members()) {
            if (name == "$and") {
                for (const JsonValue& e : v.as_array()) if (!matches(e, meta)) return false;
            } else if (name == "$or") {
                bool any = false;
                for (const JsonValue& e : v.as_array()) any |= matches(e, meta);
                if (!any) return false;
            } else if (name == "$not") {
                if (matches(v, meta)) return false;
            } else if (!cond(name, v, meta.find(name))) {
                return false;
            }
        }
        return true;
    }
};

// A deterministic generator for random metadata and filters over the fields a, b and n. Every
// filter it produces is expected to validate, since the property test asserts that.
class Gen {
public:
    explicit Gen(uint32_t seed) : rng_(seed) {}
    // Uniform over 0 to n-1 inclusive; n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    // Strings are never numeric-looking: the array keys of "5" and 5 coincide by design.
    std::string scalar() {
        static const char* pool[] = {"\"x\"", "\"y\"", "true", "false", "0", "1", "2", "-1", "2.5", "2.0",
                                     "9007199254740993", "9007199254740992", "-9007199254740993"};
        return pool[pick(std::size(pool))];
    }
    // Null 1/6 of the time, a two-scalar array 1/6, {} or [null] 1/6, and a single scalar 1/2.
    std::string doc_value() {
        switch (pick(6)) {
            case 0: return "null";
            case 1: return "[" + scalar() + ", " + scalar() + "]";
            case 2: return pick(2) ? "{}" : "[null]";
            default: return scalar();
        }
    }
    // Each of a, b and n is included with probability 2/3. The size check adds a comma only once
    // something follows the opening brace.
    std::string metadata() {
        std::string out = "{";
        for (const char* f : {"a", "b", "n"}) {
            if (pick(3) == 0) continue;
            if (out.size() > 1) out += ", ";
            out += std::string("\"") + f + "\": " + doc_value();
        }
        return out + "}";
    }
    // A bare value one time in five (null for a quarter of those). Otherwise an object with one or
    // two operators drawn independently.
    std::string condition() {
        static const char* ops[] = {"$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin", "$not", "$exists"};
        switch (pick(5)) {
            case 0: return pick(4) == 0 ? "null" : scalar();
            default: break;
        }
        std::string out = "{";
        const int n = 1 + pick(2);
        for (int i = 0; i < n; ++i) {
            const std::string op = ops[pick(std::size(ops))];
            std::string v;
            // pick(5)-2 ranges over -2 to 2, so the bounds are -2.5, -1.5, 0.5, 1.5 and 2.5, none
            // equal to any pool number.
            if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") v = std::to_string(pick(5) - 2) + ".5";
            else if (op == "$in" || op == "$nin") v = pick(3) ? "[" + scalar() + ", " + (pick(3) ? scalar() : "null") + "]" : scalar();
            else if (op == "$not") v = condition();
            else if (op == "$exists") v = pick(3) == 0 ? "null" : (pick(2) ? "true" : "0");
            else v = pick(4) == 0 ? "null" : scalar();
            if (i > 0) out += ", ";
            out += "\"" + op + "\": " + v;
        }
        return out + "}";
    }
    // Adds zero to two field conditions, with z never appearing in metadata so never known. While
    // depth remains, $and and $or are each added with chance 1/4, holding zero to two sub-filters,
    // and $not with chance 1/5. filter(2) therefore nests at most three objects deep.
    std::string filter(int depth) {
        std::string out = "{";
        auto sep = [&] { if (out.size() > 1) out += ", "; };
        const int fields = pick(3);
        for (int i = 0; i < fields; ++i) {
            sep();
            out += std::string("\"") + "abnz"[pick(4)] + "\": " + condition();
        }
        if (depth > 0) {
            for (const char* logic : {"$and", "$or"}) {
                if (pick(4) != 0) continue;
                sep();
                out += std::string("\"") + logic + "\": [";
                const int k = pick(3);
                for (int i = 0; i < k; ++i) out += (i ? ", " : "") + filter(depth - 1);
                out += "]";
            }
            if (pick(5) == 0) {
                sep();
                out += "\"$not\": " + filter(depth - 1);
            }
        }
        return out + "}";
    }

private:
    // Seeded once, so a given seed always yields the same documents and filters.
    std::mt19937 rng_;
};

}  // namespace

TEST_F(FilterEval, RandomFiltersMatchADirectReading) {
    // A fixed seed makes any failing filter reproducible.
    Gen gen(20261212);
    Model model;
    // Each document goes to both the index and the model, and its field names become known in the
    // model.
    auto insert = [&](const std::string& id) {
        const std::string meta = gen.metadata();
        add(id, meta);
        JsonValue parsed = parse_ok(meta);
        for (const auto& [name, v] : parsed.members()) model.known.insert(name);
        model.live[id] = std::move(parsed);
    };
    for (int i = 0; i < 40; ++i) insert("b" + std::to_string(i));
    fold();
    // Deletes every third base document, b0, b3, ..., b39 (14 in all), so deletions exist only in
    // the delta.
    for (int i = 0; i < 40; i += 3) {
        core_->delete_in_mem("b" + std::to_string(i));
        model.live.erase("b" + std::to_string(i));
    }
    // Fifteen delta-only documents, one of which, n3, is deleted before any fold.
    for (int i = 0; i < 15; ++i) insert("n" + std::to_string(i));
    core_->delete_in_mem("n3");
    model.live.erase("n3");

    for (int round = 0; round < 600; ++round) {
        const std::string text = gen.filter(2);
        auto f = parse_filter(text);
        ASSERT_TRUE(f.is_ok()) << text << ": " << f.error().message();
        // eval compares the writer with the snapshot; this line compares both with the model.
        EXPECT_EQ(eval(text), model.eval(f.value())) << text;
        // Stops at the first failure so one mismatch does not flood the output with hundreds more.
        if (HasFailure()) break;
    }
}
