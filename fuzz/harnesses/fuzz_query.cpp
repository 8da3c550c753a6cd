// The query language: every string parses (there are no syntax errors), the tree respects the
// nesting bound, and the walks over it run. The same text is then searched on a small index by
// the three searches; the boolean and BM25 searches are scored by both engines (the snapshot's
// and the writer index's), which must rank the same documents with the same scores.
#include "fuzz_common.h"

#include <cstdio>

#include <algorithm>
#include <cmath>
#include <map>

#include "core/search/query.h"
#include "core/search/search.h"

using namespace quelvarn;

namespace {

qvfuzz::SmallIndex* small = nullptr;

// Counts levels: a node without clauses is 1 and each Bool level adds one, so a Bool holding one
// Term gives 2.
int depth_of(const BoolQuery& q) {
    int d = 0;
    for (const BoolClause& c : q.clauses) d = std::max(d, depth_of(c.query));
    return d + 1;
}

// Structural rules the parser must keep for any input: terms carry text, phrases carry terms, and
// Bool nodes are checked clause by clause.
void check_tree(const BoolQuery& q) {
    switch (q.kind) {
        case BoolQuery::Kind::Term:
            QV_FUZZ_CHECK(!q.text.empty(), "empty term in a query tree");
            break;
        case BoolQuery::Kind::Phrase:
            QV_FUZZ_CHECK(!q.terms.empty(), "phrase without terms");
            break;
        case BoolQuery::Kind::Bool:
            for (const BoolClause& c : q.clauses) check_tree(c.query);
            break;
        case BoolQuery::Kind::Empty:
            break;
    }
}

// Written to stderr before the abort, so the crash log shows both rankings side by side.
void print_pairs(const char* name, const std::vector<ScorePair>& v) {
    std::fprintf(stderr, "  %s:", name);
    for (const ScorePair& p : v) std::fprintf(stderr, " %u=%.9g", p.id, static_cast<double>(p.score));
    std::fprintf(stderr, "\n");
}

// Scores agree when both are the same infinity or both NaN, or differ by a relative 1e-4.
bool close_scores(float a, float b) {
    // NaN is handled first because it compares unequal to itself; two NaNs count as agreeing.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (std::isinf(a) || std::isinf(b)) return a == b;
    // The tolerance scales with b but never drops below an absolute 1e-4: b = 0.5 allows 1e-4, b =
    // 200 allows 0.02.
    return std::fabs(a - b) <= 1e-4f * std::max(1.0f, std::fabs(b));
}

void same_scores(const Result<std::vector<ScorePair>>& a, const Result<std::vector<ScorePair>>& b, const char* what) {
    QV_FUZZ_CHECK(a.is_ok() == b.is_ok(), what);
    if (!a.is_ok()) return;
    std::map<uint32_t, float> left;
    for (const ScorePair& p : a.value()) left[p.id] = p.score;
    // The map keeps one entry per id, so a size below the list's length means the snapshot engine
    // repeated a document.
    QV_FUZZ_CHECK(left.size() == a.value().size(), "an engine returned a document twice");
    // The engines agree when the lists are the same length and each of b's ids is in a with a
    // close score.
    bool agree = a.value().size() == b.value().size();
    for (const ScorePair& p : b.value()) {
        auto it = left.find(p.id);
        agree = agree && it != left.end() && close_scores(it->second, p.score);
    }
    if (!agree) {
        print_pairs("snapshot engine", a.value());
        print_pairs("core engine", b.value());
    }
    QV_FUZZ_CHECK(agree, what);
}

void check_rows(const Result<std::vector<ResultRow>>& rows, uint64_t limit) {
    if (!rows.is_ok()) return;
    QV_FUZZ_CHECK(rows.value().size() <= limit, "a search returned more rows than its limit");
    for (const ResultRow& r : rows.value()) {
        const auto id = small->core->store.lookup_ext_id(r.id);
        // Each row's id must map to an internal id that is still in the writer's live set.
        QV_FUZZ_CHECK(id && small->core->valid.contains(*id), "a search returned a document that is not live");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    small = qvfuzz::open_small_index();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = qvfuzz::as_text(data, size);
    (void)lex_query(text);
    // The same text is parsed with both default occurrences, since the default can change how a
    // bare clause is built.
    for (const Occur occur : {Occur::Should, Occur::Must}) {
        const BoolQuery q = parse_query(text, occur);
        check_tree(q);
        QV_FUZZ_CHECK(depth_of(q) <= 4 * kMaxQueryNesting + 4, "query tree deeper than the nesting bound");
        (void)debug_string(q);
        (void)bool_query_has_phrase(q);
        std::vector<ScoreLeaf> leaves;
        // The leaves are collected only to run the walk; the starting weight is 1.
        collect_score_leaves(q, false, leaves, 1.0f);
        for (const FieldSel f : {FieldSel::Title, FieldSel::Body}) (void)debug_string(apply_field(q, f));
    }
    (void)extract_quoted_phrases(text);

    CoreRef ref{small->lock, *small->core};
    const Snapshot& snap = *small->snap;
    SearchArgs a;
    a.query = std::string(text);
    a.limit = 5;
    a.return_content = true;
    a.highlight = true;
    // The input size varies the options: size 6 gives match_any, fuzzy distance 0 and the "and"
    // operator, while size 7 gives none of these, with fuzzy distance 1.
    a.match_any = size % 2 == 0;
    a.fuzzy_dist = static_cast<uint32_t>(size % 3);
    a.title_boost = 1.5f;
    if (size % 4 >= 2) a.default_operator = "and";
    check_rows(do_search_query(ref, snap, a), a.limit);
    check_rows(do_search_bm25(ref, snap, a), a.limit);
    check_rows(do_search(ref, snap, a), a.limit);
    // Both engines get the same arguments; they must fail together or return the same documents
    // with close scores.
    same_scores(query_scored(ref, snap, a, 1000, EngineChoice::Snapshot),
                query_scored(ref, snap, a, 1000, EngineChoice::Core), "query engines disagree");
    same_scores(bm25_scored(ref, snap, a, 1000, EngineChoice::Snapshot),
                bm25_scored(ref, snap, a, 1000, EngineChoice::Core), "BM25 engines disagree");
    return 0;
}
