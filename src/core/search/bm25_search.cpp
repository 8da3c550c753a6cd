// BM25 search over the words of a plain query string, and the text-counting fallback that
// both BM25 searches use when an index has no stored term frequencies.
#include <algorithm>
#include <mutex>

#include "core/filter/filter_eval.h"
#include "core/search/query.h"
#include "core/search/search_internal.h"
#include "core/text/tokenizer.h"
#include "core/util/env.h"
#include "core/util/saturating.h"

namespace quelvarn {

Roaring match_terms(const Holder& h, const std::vector<std::string>& terms, bool any) {
    Roaring acc;
    if (any) {
        for (const std::string& term : terms) {
            if (const Roaring* t = h.title_postings(term)) acc |= *t;
            if (const Roaring* b = h.body_postings(term)) acc |= *b;
        }
        acc &= *h.valid;
        return acc;
    }
    // All must match: start from the rarest term and narrow, so that a common word's postings
    // are only ever intersected with the few documents left, never merged whole.
    struct Fields {
        const Roaring* title;
        const Roaring* body;
        uint64_t size;  // an upper bound of the term's documents
    };
    std::vector<Fields> fields;
    fields.reserve(terms.size());
    for (const std::string& term : terms) {
        const Roaring* t = h.title_postings(term);
        const Roaring* b = h.body_postings(term);
        fields.push_back({t, b, (t ? t->cardinality() : 0) + (b ? b->cardinality() : 0)});
    }
    std::sort(fields.begin(), fields.end(), [](const Fields& a, const Fields& b) { return a.size < b.size; });
    for (size_t i = 0; i < fields.size(); ++i) {
        const Fields& f = fields[i];
        if (i == 0) {
            if (f.title) acc = *f.title;
            if (f.body) acc |= *f.body;
        } else {
            Roaring next;
            if (f.title) next = acc & *f.title;
            if (f.body) next |= acc & *f.body;
            acc = std::move(next);
        }
        if (acc.isEmpty()) return acc;
    }
    acc &= *h.valid;
    return acc;
}

std::vector<ScorePair> score_weighted_terms(std::span<const Holder> holders, std::span<const uint32_t> ids,
                                            const std::vector<WeightedTerm>& terms, float avgdl, uint64_t wand_k,
                                            uint64_t top_k) {
    std::vector<ScoreSegment> segs = split_segments(holders, ids);
    for (size_t i = 0; i < segs.size(); ++i) {
        const Holder& h = holders[i];
        segs[i].terms.reserve(terms.size());
        for (const WeightedTerm& t : terms) {
            TermRef ref;
            if (t.title_weight) ref.title = {h.title_postings(t.term), h.title_list(t.term), *t.title_weight};
            if (t.body_weight) ref.body = {h.body_postings(t.term), h.body_list(t.term), *t.body_weight};
            segs[i].terms.push_back(ref);
        }
    }
    if (wand_enabled(wand_k)) return wand_top_k(segs, avgdl, wand_k);
    std::vector<ScorePair> out;
    score_segments(segs, avgdl, out, top_k);
    return out;
}

Result<std::vector<ScorePair>> counted_scores(const CoreIndex& core, const Roaring& candidates,
                                              const std::vector<WeightedTerm>& terms,
                                              std::optional<uint64_t> budget, bool saturate_u16,
                                              std::optional<float> fixed_avgdl) {
    struct Counted {
        uint32_t id;
        uint32_t length;
    };
    const size_t nt = terms.size();
    std::vector<Counted> docs;
    std::vector<uint32_t> counts;  // per doc: nt title counts, then nt body counts
    docs.reserve(candidates.cardinality());
    const uint32_t ceiling = saturate_u16 ? 65535u : UINT32_MAX;
    uint64_t length_sum = 0;
    for (uint32_t id : candidates) {
        if (budget) {
            const auto lens = core.store.result_field_lengths(id, true);
            if (sat_mul_u64(sat_add_u64(lens[1], lens[3]), 4) > *budget) return search_budget_error();
        }
        const size_t at = counts.size();
        counts.resize(at + 2 * nt, 0);
        uint32_t length = 0;
        auto count_in = [&](const std::string& text, size_t slot0) {
            visit_tokens(text, [&](std::string_view tok) {
                if (length != UINT32_MAX) ++length;
                for (size_t i = 0; i < nt; ++i) {
                    if (terms[i].term == tok && counts[at + slot0 + i] < ceiling) ++counts[at + slot0 + i];
                }
            });
        };
        count_in(core.store.get_title(id), 0);
        count_in(core.store.get_document(id), nt);
        docs.push_back({id, length});
        length_sum += length;
    }
    float avgdl;
    if (fixed_avgdl) {
        avgdl = *fixed_avgdl;
    } else {
        avgdl = docs.empty() ? 1.0f
                             : std::max(static_cast<float>(length_sum) / static_cast<float>(docs.size()), 1.0f);
    }
    std::vector<ScorePair> out;
    out.reserve(docs.size());
    for (size_t d = 0; d < docs.size(); ++d) {
        const float norm = bm25_norm(docs[d].length, avgdl);
        float sum = 0.0f;
        for (size_t i = 0; i < nt; ++i) {
            const uint32_t tc = counts[d * 2 * nt + i];
            const uint32_t bc = counts[d * 2 * nt + nt + i];
            if (terms[i].title_weight && tc != 0) sum += bm25_term(static_cast<float>(tc), *terms[i].title_weight, norm);
            if (terms[i].body_weight && bc != 0) sum += bm25_term(static_cast<float>(bc), *terms[i].body_weight, norm);
        }
        out.push_back({docs[d].id, sum});
    }
    return out;
}

void keep_live_in(std::vector<ScorePair>& pairs, const Snapshot& snap) {
    const ViewHolders v(snap);
    size_t kept = 0;
    for (const ScorePair& p : pairs) {
        const bool live =
            (v.base.valid.contains(p.id) || v.delta.valid.contains(p.id)) && !v.delta.deleted.contains(p.id);
        if (live) pairs[kept++] = p;
    }
    pairs.resize(kept);
}

namespace {

std::vector<WeightedTerm> bm25_weights(std::span<const Holder> holders, const std::vector<std::string>& terms,
                                       const LiveStats& st) {
    std::vector<WeightedTerm> out;
    out.reserve(terms.size());
    for (const std::string& t : terms) {
        out.push_back({t, bm25_idf(st.n, live_df(holders, true, t, st)), bm25_idf(st.n, live_df(holders, false, t, st))});
    }
    return out;
}

std::vector<uint32_t> to_ids(const Roaring& r) {
    std::vector<uint32_t> ids(r.cardinality());
    r.toUint32Array(ids.data());
    return ids;
}

// Queries with more words than this score every candidate: the groups below number 2^words.
constexpr size_t kMaxGroupedTerms = 4;
// Below this many candidates scoring them all is as cheap as sorting them into groups.
constexpr uint64_t kMinGroupedCandidates = 16384;

// The best `cap` of the candidates when any word may match, without scoring every one: the
// candidates fall into groups by which of the words they hold, and a group's score can be no
// higher than the sum of its words' bounds (a field contributes less than 2.2 times its
// weight, whatever the count and length). Groups go best bound first; once `cap` documents
// are kept, a group whose bound is below the last kept score cannot place any document, nor
// can any group after it. Documents are scored exactly as when all are scored, and a skipped
// one scores strictly below every kept one, so the result is the same.
std::vector<ScorePair> top_by_word_groups(std::span<const Holder> holders, const Roaring& cands,
                                          const std::vector<WeightedTerm>& weights, float avgdl, uint64_t cap) {
    const size_t m = weights.size();
    std::vector<Roaring> holding(m);
    std::vector<float> bound(m, 0.0f);
    for (size_t t = 0; t < m; ++t) {
        for (const Holder& h : holders) {
            if (const Roaring* p = h.title_postings(weights[t].term)) holding[t] |= *p;
            if (const Roaring* p = h.body_postings(weights[t].term)) holding[t] |= *p;
        }
        holding[t] &= cands;
        const float title = weights[t].title_weight ? 2.2f * *weights[t].title_weight : 0.0f;
        const float body = weights[t].body_weight ? 2.2f * *weights[t].body_weight : 0.0f;
        bound[t] = title + body;
    }
    struct Group {
        uint32_t words;  // bit t: holds word t
        float bound;
    };
    std::vector<Group> groups;
    for (uint32_t words = 1; words < (1u << m); ++words) {
        float b = 0.0f;
        for (size_t t = 0; t < m; ++t) {
            if (words & (1u << t)) b += bound[t];
        }
        // Widened a little: the float sums of a document's contributions may round above the
        // exact bound by a few units in the last place.
        groups.push_back({words, b * 1.0001f});
    }
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return b.bound < a.bound; });

    std::vector<ScorePair> best;
    std::vector<uint32_t> ids;
    for (const Group& g : groups) {
        if (best.size() == cap && score_less(g.bound, best.back().score)) break;
        Roaring in;
        bool first = true;
        for (size_t t = 0; t < m; ++t) {
            if (!(g.words & (1u << t))) continue;
            if (first) {
                in = holding[t];
                first = false;
            } else {
                in &= holding[t];
            }
        }
        for (size_t t = 0; t < m && !in.isEmpty(); ++t) {
            if (!(g.words & (1u << t))) in -= holding[t];
        }
        if (in.isEmpty()) continue;
        ids.resize(in.cardinality());
        in.toUint32Array(ids.data());
        std::vector<ScorePair> top = score_weighted_terms(holders, ids, weights, avgdl, 0, cap);
        best.insert(best.end(), top.begin(), top.end());
        select_top_sorted(best, cap);
    }
    return best;
}

// A filter of numeric bounds only (`{"year": {"$gte": 1990, "$lt": 2000}}`, one or more
// fields) is evaluated after scoring when there are from this many candidates on, over the
// head of the ranking only: evaluating bounds walks the value's bit slices once per bound, at
// a cost per candidate above that of scoring it. Other filters (keys, sets, $or, $not) are a
// few bitmap operations whatever the candidates, and always go first. Dense candidates (more
// than one id in this many) go first too: the walks then run over whole blocks of bits.
constexpr uint64_t kScoreFirstCandidates = 8192;
constexpr uint64_t kDenseCandidatesOneIn = 16;
// The first stretch of the ranking a filter is evaluated over; each next one is twice as long.
constexpr size_t kFirstFilteredStretch = 64;
// After this many stretches, or a first stretch of which fewer than a quarter passed, the
// filter is evaluated once over every candidate left.
constexpr int kMaxFilteredStretches = 4;

bool numeric_bounds_only(const JsonValue& filter) {
    if (!filter.is_object() || filter.members().empty()) return false;
    for (const auto& [field, condition] : filter.members()) {
        if (field.empty() || field.front() == '$' || !condition.is_object() || condition.members().empty()) {
            return false;
        }
        for (const auto& [op, value] : condition.members()) {
            if (!value.is_number() || (op != "$gt" && op != "$gte" && op != "$lt" && op != "$lte")) return false;
        }
    }
    return true;
}

// The best `cap` of `scored` that pass a filter, `passing(ids)` giving those of `ids` that
// pass: the ranking is walked in result order a stretch at a time, the filter evaluated over
// each stretch at once, until `cap` have passed. This equals filtering every candidate and
// then ranking, but when most of the ranking's head passes the filter looks at a few hundred
// documents instead of all of them. When few pass, the filter is evaluated over the rest at
// once, so the walk never costs much more than evaluating it over every candidate would.
template <class Passing>
std::vector<ScorePair> top_passing(std::vector<ScorePair> scored, uint64_t cap, Passing&& passing) {
    std::vector<ScorePair> kept;
    auto worse = [](const ScorePair& a, const ScorePair& b) { return ranks_before(b, a); };
    std::make_heap(scored.begin(), scored.end(), worse);
    auto end = scored.end();
    std::vector<ScorePair> stretch;
    size_t length = kFirstFilteredStretch;
    std::optional<Roaring> rest_passing;  // the filter over every candidate not yet popped
    for (int round = 0; end != scored.begin() && kept.size() < cap; ++round) {
        if (!rest_passing && round == kMaxFilteredStretches) {
            Roaring rest;
            for (auto it = scored.begin(); it != end; ++it) rest.add(it->id);
            rest_passing = passing(rest);
        }
        stretch.clear();
        Roaring ids;
        while (end != scored.begin() && stretch.size() < length) {
            std::pop_heap(scored.begin(), end, worse);
            --end;
            stretch.push_back(*end);
            if (!rest_passing) ids.add(end->id);
        }
        const Roaring pass = rest_passing ? Roaring() : passing(ids);
        const Roaring& in = rest_passing ? *rest_passing : pass;
        size_t passed = 0;
        for (const ScorePair& p : stretch) {
            if (!in.contains(p.id)) continue;
            ++passed;
            if (kept.size() < cap) kept.push_back(p);
        }
        if (round == 0 && passed * 4 < stretch.size()) round = kMaxFilteredStretches - 1;
        length *= 2;
    }
    return kept;
}

// With `only_top`, only the best `cap` pairs come back (nothing is filtered after scoring).
std::vector<ScorePair> bm25_fast(const Snapshot& snap, const SearchArgs& a, uint64_t cap,
                                 const std::vector<std::string>& terms, bool only_top) {
    const ViewHolders v(snap, terms);
    if (terms.empty()) {
        if (a.filter == nullptr) return {};
        return newest_matches(evaluate_filter(ReadView(snap), *a.filter), cap, 0.0f);
    }
    Roaring cands;
    for (const Holder& h : v.holders) cands |= match_terms(h, terms, a.match_any);
    if (v.has_delta) cands -= v.delta.deleted;
    const auto grouped = [&] {
        return only_top && a.match_any && cap != 0 && terms.size() >= 2 && terms.size() <= kMaxGroupedTerms &&
               !wand_enabled(cap) && cands.cardinality() >= kMinGroupedCandidates;
    };
    const bool filter_after = a.filter != nullptr && only_top && cap != 0 && !wand_enabled(cap) && !grouped() &&
                              numeric_bounds_only(*a.filter) &&
                              cands.cardinality() >= kScoreFirstCandidates &&
                              cands.cardinality() * kDenseCandidatesOneIn <= uint64_t{cands.maximum()} + 1;
    if (a.filter != nullptr && !filter_after && !cands.isEmpty()) {
        cands = evaluate_filter(ReadView(snap), *a.filter, &cands);
    }
    if (cands.isEmpty()) return {};
    const LiveStats st = live_stats(v);
    const std::vector<WeightedTerm> weights = bm25_weights(v.holders, terms, st);
    const float avgdl = bm25_avgdl(st.total_length, st.n);
    if (grouped()) return top_by_word_groups(v.holders, cands, weights, avgdl, cap);
    const std::vector<uint32_t> ids = to_ids(cands);
    if (filter_after) {
        return top_passing(score_weighted_terms(v.holders, ids, weights, avgdl, 0), cap,
                           [&](const Roaring& stretch) { return evaluate_filter(ReadView(snap), *a.filter, &stretch); });
    }
    return score_weighted_terms(v.holders, ids, weights, avgdl, cap, only_top ? cap : 0);
}

Result<std::vector<ScorePair>> bm25_core(CoreRef core, const Snapshot& snap, const SearchArgs& a, uint64_t cap,
                                         const std::vector<std::string>& terms) {
    std::vector<ScorePair> out;
    {
        std::shared_lock<std::shared_mutex> rl(core.lock);
        const CoreIndex& c = core.index;
        if (terms.empty()) {
            return newest_filter_matches(c, snap, a.filter, cap);
        }
        const WriterHolders writer(c, terms);
        const std::vector<Holder>& hs = writer.holders;
        Roaring cands;
        for (const Holder& h : hs) cands |= match_terms(h, terms, a.match_any);
        cands &= c.valid;
        if (a.filter != nullptr && !cands.isEmpty()) cands = evaluate_filter(c, *a.filter, &cands);
        if (cands.isEmpty()) return out;
        const LiveStats st = live_stats(c);
        const std::vector<WeightedTerm> weights = bm25_weights(hs, terms, st);
        if (c.tf_enabled && c.doc_lengths_valid && !env_bool(env::DISABLE_TF_POSTINGS, false)) {
            const std::vector<uint32_t> ids = to_ids(cands);
            // The cut to the pinned snapshot comes after scoring, so any top-k here (WAND's
            // included) could keep ids the snapshot does not see in place of ones it does and
            // leave the page short: this engine scores every candidate.
            out = score_weighted_terms(hs, ids, weights,
                                       bm25_avgdl(st.total_length, st.n), 0);
        } else {
            std::optional<float> avgdl;
            if (st.n != 0 && c.doc_lengths_valid) avgdl = bm25_avgdl(st.total_length, st.n);
            QV_ASSIGN_OR_RETURN(out, counted_scores(c, cands, weights, a.max_result_bytes, true, avgdl));
        }
    }
    keep_live_in(out, snap);
    return out;
}

bool snapshot_engine_usable(const Snapshot& snap) { return snap.base->tf_enabled && snap.base->doc_lengths_valid; }

}  // namespace

Result<std::vector<ScorePair>> bm25_scored(CoreRef core, const Snapshot& snap, const SearchArgs& a, uint64_t cap,
                                           EngineChoice engine, bool only_top) {
    const std::vector<std::string> terms = distinct_query_terms(a.query);
    if (engine == EngineChoice::Auto) {
        engine = snapshot_engine_usable(snap) && !env_bool(env::DISABLE_TF_POSTINGS, false) ? EngineChoice::Snapshot
                                                                                              : EngineChoice::Core;
    }
    if (engine == EngineChoice::Snapshot) return bm25_fast(snap, a, cap, terms, only_top);
    return bm25_core(core, snap, a, cap, terms);
}

Result<std::vector<ResultRow>> finish_ranked(CoreRef core, std::vector<ScorePair> scored, const Paging& pg,
                                             const std::vector<std::vector<std::string>>& phrases,
                                             const AssemblyOptions& opts, const DocCheck& check) {
    std::shared_lock<std::shared_mutex> rl(core.lock);
    TextReader reader(core.index, opts.max_result_bytes);
    if (phrases.empty() && !check) {
        if (pg.cap == 0) return std::vector<ResultRow>{};
        select_top_sorted(scored, pg.cap);
    } else if (opts.max_result_bytes) {
        QV_TRY(filter_by_quoted_phrases(scored, phrases, reader));
        if (check) {
            std::erase_if(scored, [&](const ScorePair& p) { return !reader.exceeded() && !check(p.id, reader); });
            if (reader.exceeded()) return search_budget_error();
        }
        if (pg.cap == 0) return std::vector<ResultRow>{};
        select_top_sorted(scored, pg.cap);
    } else {
        take_top_accepted(scored, pg.cap, [&](uint32_t id) {
            return holds_phrases(id, phrases, reader) && (!check || check(id, reader));
        });
    }
    cut_page(scored, pg.offset, pg.count);
    return assemble_results(core.index, scored, opts);
}

Result<std::vector<ResultRow>> do_search_bm25(CoreRef core, const Snapshot& snap, const SearchArgs& a) {
    const Paging pg = paging_from(a.limit, a.page, a.page_size);
    if (pg.nothing) return std::vector<ResultRow>{};
    std::vector<std::string> hl_terms;
    if (a.highlight) hl_terms = tokenize(a.query);
    std::vector<std::vector<std::string>> phrases;
    if (a.query.find('"') != std::string::npos) phrases = extract_quoted_phrases(a.query);
    QV_ASSIGN_OR_RETURN(std::vector<ScorePair> scored,
                        bm25_scored(core, snap, a, pg.cap, EngineChoice::Auto, phrases.empty()));
    AssemblyOptions opts{a.return_content, a.highlight, &hl_terms, 0, a.highlight_window, a.max_result_bytes};
    return finish_ranked(core, std::move(scored), pg, phrases, opts);
}

}  // namespace quelvarn
