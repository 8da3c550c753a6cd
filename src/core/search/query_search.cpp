// Boolean query search: the parsed query is evaluated into a match set per index holder
// (phrases verified against the document text), narrowed by the filter, and ranked by BM25
// over its score leaves with title and body boosts.
#include <mutex>

#include "core/filter/filter_eval.h"
#include "core/search/query.h"
#include "core/search/search_internal.h"
#include "core/text/phrase.h"

namespace quelvarn {

namespace {

// Title postings unless the field is Body, body postings unless it is Title, then narrowed to the
// holder's valid documents; a term without postings in either field gives an empty set.
Roaring term_set(const Holder& h, FieldSel field, const std::string& term) {
    Roaring out;
    if (field != FieldSel::Body) {
        if (const Roaring* p = h.title_postings(term)) out |= *p;
    }
    if (field != FieldSel::Title) {
        if (const Roaring* p = h.body_postings(term)) out |= *p;
    }
    out &= *h.valid;
    return out;
}

// How phrases of two or more words are evaluated.
struct PhraseMode {
    // Verified against the text through the reader. With no reader (queries without phrases)
    // and not relaxed, such a phrase matches nothing.
    TextReader* reader = nullptr;
    // Not verified: in a positive position a phrase stands for the documents holding all its
    // words, in a prohibited one for nothing, so the result is a superset of the exact match
    // set computed from postings alone.
    bool relaxed = false;
    // Flipped by negated() at each MustNot, so a phrase under two prohibitions is positive again.
    bool positive = true;

    PhraseMode negated() const { return {reader, relaxed, !positive}; }
};

// Evaluates `q` over one holder.
Roaring eval_bool(const BoolQuery& q, const Holder& h, const PhraseMode& mode) {
    // Recurses over the tree, building the holder's match set from postings; only phrase nodes may
    // read document text.
    switch (q.kind) {
        case BoolQuery::Kind::Empty:
            return Roaring();
        case BoolQuery::Kind::Term:
            return term_set(h, q.field, q.text);
        case BoolQuery::Kind::Phrase: {
            if (q.terms.size() > 1 && mode.relaxed && !mode.positive) return Roaring();
            // Intersects the sets of the phrase's words and stops once the result is empty; the
            // front term exists since a Phrase holds at least one.
            Roaring acc = term_set(h, q.field, q.terms.front());
            for (size_t i = 1; i < q.terms.size() && !acc.isEmpty(); ++i) acc &= term_set(h, q.field, q.terms[i]);
            // A one-word phrase is just its word's set, and a relaxed phrase stops at the word
            // intersection, so neither needs the reader.
            if (q.terms.size() == 1 || acc.isEmpty() || mode.relaxed) return acc;
            Roaring verified;
            if (mode.reader == nullptr) return verified;
            // Each candidate is checked in the title first and in the body only when that fails,
            // as far as the field allows, so it is added once.
            for (uint32_t id : acc) {
                if (q.field != FieldSel::Body && text_contains_phrase_fast(mode.reader->title(id), q.terms)) {
                    verified.add(id);
                } else if (q.field != FieldSel::Title && text_contains_phrase_fast(mode.reader->body(id), q.terms)) {
                    verified.add(id);
                }
            }
            return verified;
        }
        // Must sets are intersected, and when any exist the Should clauses neither narrow nor
        // widen the set. Without Must the Shoulds are united; with neither, every valid document
        // of the holder matches, so `NOT dog` gives all valid documents minus dog. MustNot sets
        // are subtracted last with the flipped phrase mode, so (+cat ?fish -dog) matches cat minus
        // dog.
        case BoolQuery::Kind::Bool: {
            Roaring result;
            bool has_must = false, has_should = false;
            for (const BoolClause& c : q.clauses) {
                if (c.occur != Occur::Must) continue;
                Roaring s = eval_bool(c.query, h, mode);
                if (!has_must) {
                    result = std::move(s);
                    has_must = true;
                } else {
                    result &= s;
                }
                // An empty intersection cannot grow, so the remaining clauses are skipped.
                if (result.isEmpty()) return result;
            }
            if (!has_must) {
                for (const BoolClause& c : q.clauses) {
                    if (c.occur != Occur::Should) continue;
                    result |= eval_bool(c.query, h, mode);
                    has_should = true;
                }
                if (!has_should) result = *h.valid;
            }
            for (const BoolClause& c : q.clauses) {
                if (result.isEmpty()) break;
                if (c.occur == Occur::MustNot) result -= eval_bool(c.query, h, mode.negated());
            }
            return result;
        }
    }
    return Roaring();
}

// Per-document form of term_set's lookup without the validity check, which both of its callers
// make first.
bool in_field(const Holder& h, FieldSel field, const std::string& term, uint32_t id) {
    if (field != FieldSel::Body) {
        if (const Roaring* p = h.title_postings(term); p && p->contains(id)) return true;
    }
    if (field != FieldSel::Title) {
        if (const Roaring* p = h.body_postings(term); p && p->contains(id)) return true;
    }
    return false;
}

// Whether one document of the holder satisfies `q` exactly (phrases verified).
bool doc_matches(const BoolQuery& q, const Holder& h, uint32_t id, TextReader& reader) {
    // Same rules as eval_bool, applied to one id, with every phrase of two or more words checked
    // in the text; there is no relaxed mode here.
    switch (q.kind) {
        case BoolQuery::Kind::Empty:
            return false;
        case BoolQuery::Kind::Term:
            return h.valid->contains(id) && in_field(h, q.field, q.text, id);
        case BoolQuery::Kind::Phrase: {
            if (!h.valid->contains(id)) return false;
            for (const std::string& t : q.terms) {
                if (!in_field(h, q.field, t, id)) return false;
            }
            if (q.terms.size() == 1) return true;
            if (q.field != FieldSel::Body && text_contains_phrase_fast(reader.title(id), q.terms)) return true;
            return q.field != FieldSel::Title && text_contains_phrase_fast(reader.body(id), q.terms);
        }
        case BoolQuery::Kind::Bool: {
            bool has_must = false, has_should = false, any_should = false;
            for (const BoolClause& c : q.clauses) {
                if (c.occur != Occur::Must) continue;
                has_must = true;
                if (!doc_matches(c.query, h, id, reader)) return false;
            }
            if (!has_must) {
                for (const BoolClause& c : q.clauses) {
                    if (c.occur != Occur::Should) continue;
                    has_should = true;
                    if (doc_matches(c.query, h, id, reader)) {
                        any_should = true;
                        break;
                    }
                }
                // With Shoulds present one of them must match; with none, the document only needs
                // to be valid. A Must clause skips this test.
                if (has_should ? !any_should : !h.valid->contains(id)) return false;
            }
            for (const BoolClause& c : q.clauses) {
                if (c.occur == Occur::MustNot && doc_matches(c.query, h, id, reader)) return false;
            }
            return true;
        }
    }
    return false;
}

// Score leaves with equal (field, term) merged by adding their weights, in first-occurrence
// order.
std::vector<ScoreLeaf> merged_leaves(const BoolQuery& q) {
    // Keyed by field and term, so title:cat and an unscoped cat stay apart, while `cat cat^2`
    // merges into one cat of weight 3.
    std::vector<ScoreLeaf> leaves, merged;
    collect_score_leaves(q, false, leaves, 1.0f);
    absl::flat_hash_map<std::pair<uint8_t, std::string>, size_t> at;
    for (ScoreLeaf& l : leaves) {
        auto [it, fresh] = at.try_emplace(std::make_pair(static_cast<uint8_t>(l.field), l.term), merged.size());
        if (fresh) {
            merged.push_back(std::move(l));
        } else {
            merged[it->second].weight += l.weight;
        }
    }
    return merged;
}

std::vector<WeightedTerm> leaf_weights(std::span<const Holder> holders, const std::vector<ScoreLeaf>& leaves,
                                       const LiveStats& st, const SearchArgs& a) {
    std::vector<WeightedTerm> out;
    out.reserve(leaves.size());
    // The title weight is set unless the leaf is scoped to Body, the body weight unless it is
    // scoped to Title; each is leaf weight times that field's boost times BM25 idf from the term's
    // live document frequency in that field. The other side stays nullopt.
    for (const ScoreLeaf& l : leaves) {
        WeightedTerm t{l.term, std::nullopt, std::nullopt};
        if (l.field != FieldSel::Body) {
            t.title_weight = l.weight * a.title_boost * bm25_idf(st.n, live_df(holders, true, l.term, st));
        }
        if (l.field != FieldSel::Title) {
            t.body_weight = l.weight * a.body_boost * bm25_idf(st.n, live_df(holders, false, l.term, st));
        }
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<uint32_t> to_ids(const Roaring& r) {
    // Sized by cardinality and filled in the bitmap's ascending order.
    std::vector<uint32_t> ids(r.cardinality());
    r.toUint32Array(ids.data());
    return ids;
}

// Every word the query looks up: its terms and the words of its phrases.
void collect_query_words(const BoolQuery& q, std::vector<std::string>& out) {
    // Unlike the score leaves, this keeps prohibited words and duplicates, since eval_bool and
    // doc_matches look up every word; the list is what ViewHolders and WriterHolders receive.
    switch (q.kind) {
        case BoolQuery::Kind::Term:
            out.push_back(q.text);
            break;
        case BoolQuery::Kind::Phrase:
            out.insert(out.end(), q.terms.begin(), q.terms.end());
            break;
        case BoolQuery::Kind::Bool:
            for (const BoolClause& c : q.clauses) collect_query_words(c.query, out);
            break;
        case BoolQuery::Kind::Empty:
            break;
    }
}

std::vector<std::string> query_words(const BoolQuery& q) {
    std::vector<std::string> out;
    collect_query_words(q, out);
    return out;
}

// With `relaxed`, phrases are not verified (the caller verifies candidates with
// `matches_in_view`); otherwise the match set is exact.
Result<std::vector<ScorePair>> snapshot_engine(CoreRef core, const Snapshot& snap, const BoolQuery& q,
                                               const SearchArgs& a, uint64_t cap, bool relaxed,
                                               uint64_t only_top_cap = 0) {
    const ViewHolders v(snap, query_words(q));
    // An Empty query gives nothing unless a filter is set; then the filter's matches go through
    // newest_matches, capped at `cap`, with score 0.
    if (q.is_empty()) {
        if (a.filter == nullptr) return std::vector<ScorePair>{};
        return newest_matches(evaluate_filter(ReadView(snap), *a.filter), cap, 0.0f);
    }
    Roaring matches;
    // Without phrases no reader is needed; relaxed phrases use postings only; exact phrases read
    // text under a shared lock on the core, and a reader past its byte budget ends the search with
    // a budget error.
    if (!bool_query_has_phrase(q)) {
        for (const Holder& h : v.holders) matches |= eval_bool(q, h, PhraseMode{});
    } else if (relaxed) {
        for (const Holder& h : v.holders) matches |= eval_bool(q, h, PhraseMode{nullptr, true, true});
    } else {
        std::shared_lock<std::shared_mutex> rl(core.lock);
        TextReader reader(core.index, a.max_result_bytes);
        for (const Holder& h : v.holders) matches |= eval_bool(q, h, PhraseMode{&reader});
        if (reader.exceeded()) return search_budget_error();
    }
    // Deleted delta documents are removed first, and the filter is then evaluated only over the
    // remaining matches.
    if (v.has_delta) matches -= v.delta.deleted;
    if (a.filter != nullptr && !matches.isEmpty()) matches = evaluate_filter(ReadView(snap), *a.filter, &matches);
    if (matches.isEmpty()) return std::vector<ScorePair>{};
    const LiveStats st = live_stats(v);
    const std::vector<uint32_t> ids = to_ids(matches);
    // A relaxed match set is verified after scoring, so it needs every pair; otherwise only the
    // best `cap` can reach the page.
    return score_weighted_terms(v.holders, ids, leaf_weights(v.holders, merged_leaves(q), st, a),
                                bm25_avgdl(st.total_length, st.n), 0, relaxed ? 0 : only_top_cap);
}

// The exact test of one candidate of a relaxed match set, in its own holder.
DocCheck matches_in_view(const BoolQuery& q, const ViewHolders& v) {
    return [&q, &v](uint32_t id, TextReader& reader) {
        // Ids at or above the delta's base_doc_count are tested in holders[1], all others in
        // holders[0].
        const bool in_delta = v.has_delta && id >= v.delta.base_doc_count;
        return doc_matches(q, v.holders[in_delta ? 1 : 0], id, reader);
    };
}

// Evaluates, filters and scores under one shared lock with phrases always verified; the reader's
// byte budget applies only when the query has a phrase. Scoring takes the term-frequency path when
// the index supports it and counted_scores otherwise; keep_live_in checks the pairs against the
// snapshot after the lock is released.
Result<std::vector<ScorePair>> core_engine(CoreRef core, const Snapshot& snap, const BoolQuery& q,
                                           const SearchArgs& a, uint64_t cap) {
    std::vector<ScorePair> out;
    {
        std::shared_lock<std::shared_mutex> rl(core.lock);
        const CoreIndex& c = core.index;
        if (q.is_empty()) {
            return newest_filter_matches(c, snap, a.filter, cap);
        }
        const WriterHolders writer(c, query_words(q));
        const std::vector<Holder>& hs = writer.holders;
        const bool has_phrase = bool_query_has_phrase(q);
        TextReader reader(c, has_phrase ? a.max_result_bytes : std::nullopt);
        Roaring matches;
        for (const Holder& h : hs) matches |= eval_bool(q, h, PhraseMode{&reader});
        if (reader.exceeded()) return search_budget_error();
        matches &= c.valid;
        if (a.filter != nullptr && !matches.isEmpty()) matches = evaluate_filter(c, *a.filter, &matches);
        if (matches.isEmpty()) return out;
        const LiveStats st = live_stats(c);
        const std::vector<WeightedTerm> weights = leaf_weights(hs, merged_leaves(q), st, a);
        const float avgdl = bm25_avgdl(st.total_length, st.n);
        if (c.tf_enabled && c.doc_lengths_valid) {
            out = score_weighted_terms(hs, to_ids(matches), weights, avgdl, 0);
        } else {
            QV_ASSIGN_OR_RETURN(out, counted_scores(c, matches, weights, a.max_result_bytes, false, avgdl));
        }
    }
    keep_live_in(out, snap);
    return out;
}

// With `only_top`, the snapshot engine returns just the best `cap` pairs.
Result<std::vector<ScorePair>> scored_for(CoreRef core, const Snapshot& snap, const BoolQuery& q, const SearchArgs& a,
                                          uint64_t cap, EngineChoice engine, bool only_top = false) {
    // Auto takes the snapshot engine when the base has term frequencies and valid document
    // lengths, the core engine otherwise; only the snapshot engine uses `only_top`.
    if (engine == EngineChoice::Auto) {
        engine = snap.base->tf_enabled && snap.base->doc_lengths_valid ? EngineChoice::Snapshot : EngineChoice::Core;
    }
    if (engine == EngineChoice::Snapshot) return snapshot_engine(core, snap, q, a, cap, false, only_top ? cap : 0);
    return core_engine(core, snap, q, a, cap);
}

}  // namespace

Result<std::vector<ScorePair>> query_scored(CoreRef core, const Snapshot& snap, const SearchArgs& a, uint64_t cap,
                                            EngineChoice engine) {
    // Parses with the requested default operator and scores with only_top left false.
    const BoolQuery q = parse_query(a.query, default_occur_from(a.default_operator));
    return scored_for(core, snap, q, a, cap, engine);
}

Result<std::vector<ResultRow>> do_search_query(CoreRef core, const Snapshot& snap, const SearchArgs& a) {
    const Paging pg = paging_from(a.limit, a.page, a.page_size);
    if (pg.nothing) return std::vector<ResultRow>{};
    const BoolQuery q = parse_query(a.query, default_occur_from(a.default_operator));
    std::vector<std::string> hl_terms;
    // Highlight terms are the distinct score-leaf terms in first-occurrence order, so prohibited
    // terms are never highlighted and a term under two field scopes appears once.
    if (a.highlight) {
        std::vector<ScoreLeaf> leaves;
        collect_score_leaves(q, false, leaves, 1.0f);
        absl::flat_hash_set<std::string> seen;
        for (const ScoreLeaf& l : leaves) {
            if (seen.insert(l.term).second) hl_terms.push_back(l.term);
        }
    }
    AssemblyOptions opts{a.return_content, a.highlight, &hl_terms, 0, a.highlight_window, a.max_result_bytes};
    const bool snapshot_engine_usable = snap.base->tf_enabled && snap.base->doc_lengths_valid;
    // The relaxed path needs the snapshot engine and no result byte budget; otherwise the chosen
    // engine verifies phrases itself and returns only the top page cap.
    if (snapshot_engine_usable && !a.max_result_bytes && bool_query_has_phrase(q)) {
        // Phrases cost a text read per candidate: score the match set with phrases relaxed to
        // their words, then verify candidates in ranking order only until the page is full.
        const ViewHolders v(snap, query_words(q));
        QV_ASSIGN_OR_RETURN(std::vector<ScorePair> scored, snapshot_engine(core, snap, q, a, pg.cap, true));
        return finish_ranked(core, std::move(scored), pg, {}, opts, matches_in_view(q, v));
    }
    QV_ASSIGN_OR_RETURN(std::vector<ScorePair> scored,
                        scored_for(core, snap, q, a, pg.cap, EngineChoice::Auto, /*only_top=*/true));
    return finish_ranked(core, std::move(scored), pg, {}, opts);
}

}  // namespace quelvarn
