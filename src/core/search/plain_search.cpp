// Plain search: a document scores the sum of the field boosts of the query words it holds
// (each word once per field, however many fuzzy variants of it match), quoted phrases are
// mandatory, and the head of the list gets a bonus for holding the whole query as a phrase.
#include <algorithm>
#include <mutex>
#include <type_traits>

#include "core/filter/filter_eval.h"
#include "core/search/query.h"
#include "core/search/search_internal.h"
#include "core/text/phrase.h"
#include "core/text/tokenizer.h"
#include "core/util/env.h"
#include "core/util/saturating.h"

namespace quelvarn {

namespace {

// The documents of one postings map holding `term` or, with a distance, any term within it.
// Without a distance the map's own bitmap is used in place.
class WordSet {
public:
    WordSet(const PostingsMap& map, const TermLengthBuckets* buckets, std::string_view term, uint32_t dist) {
        auto it = map.find(key_view(term));
        if (it != map.end()) ptr_ = it->second.get();
        if (dist == 0 || buckets == nullptr) return;
        const uint32_t n = term_char_length(term);
        const uint32_t lo = n > dist ? n - dist : 0;
        const uint64_t hi = uint64_t{n} + dist;
        bool owned = false;
        const auto visit = [&](const std::vector<std::string>& bucket) {
            for (const std::string& t : bucket) {
                if (t == term || !within_levenshtein(term, t, dist)) continue;
                auto m = map.find(key_view(t));
                // A fold that failed part way leaves entries of terms it had not reached empty.
                if (m == map.end() || !m->second) continue;
                if (!owned) {
                    owned_ = ptr_ ? *ptr_ : Roaring();
                    owned = true;
                }
                owned_ |= *m->second;
            }
        };
        // Lengths without a bucket cost nothing: a distance wider than the vocabulary's
        // lengths walks the buckets that exist, not every length up to term + distance.
        if (hi - lo + 1 > buckets->size()) {
            for (const auto& [len, bucket] : *buckets) {
                if (len >= lo && len <= hi) visit(bucket);
            }
        } else {
            for (uint64_t len = lo; len <= hi; ++len) {
                auto b = buckets->find(static_cast<uint32_t>(len));
                if (b != buckets->end()) visit(b->second);
            }
        }
        if (owned) ptr_ = &owned_;
    }
    WordSet(WordSet&& o) noexcept : owned_(std::move(o.owned_)) { ptr_ = o.ptr_ == &o.owned_ ? &owned_ : o.ptr_; }
    WordSet(const WordSet&) = delete;

    const Roaring* get() const { return ptr_; }

private:
    const Roaring* ptr_ = nullptr;
    Roaring owned_;
};

// Adds `boost` to the score of every candidate in `set` (scores parallel to `ids`).
void add_boost(const Roaring* set, const Roaring& cands, const std::vector<uint32_t>& ids, std::vector<float>& scores,
               float boost) {
    if (set == nullptr) return;
    const Roaring hits = *set & cands;
    size_t j = 0;
    for (uint32_t id : hits) {
        while (ids[j] < id) ++j;
        scores[j] += boost;
    }
}

template <class Structure>
std::vector<ScorePair> score_structure(const Structure& s, const Holder& h, const FuzzyLengthBuckets* buckets,
                                       const std::vector<std::string>& terms, const SearchArgs& a,
                                       const FieldNameSet* names = nullptr) {
    std::vector<WordSet> title_sets, body_sets;
    title_sets.reserve(terms.size());
    body_sets.reserve(terms.size());
    Roaring matched;
    bool first = true;
    for (const std::string& t : terms) {
        title_sets.emplace_back(*h.title, buckets ? &buckets->title : nullptr, t, a.fuzzy_dist);
        body_sets.emplace_back(*h.body, buckets ? &buckets->body : nullptr, t, a.fuzzy_dist);
        Roaring ti;
        if (title_sets.back().get()) ti |= *title_sets.back().get();
        if (body_sets.back().get()) ti |= *body_sets.back().get();
        if (first) {
            matched = std::move(ti);
            first = false;
        } else if (a.match_any) {
            matched |= ti;
        } else {
            matched &= ti;
        }
    }
    matched &= *h.valid;
    Roaring cands = matched;
    if (a.filter != nullptr && !matched.isEmpty()) {
        if constexpr (std::is_same_v<Structure, Base>) {
            cands = evaluate_filter(s, *a.filter, &matched, names);
        } else {
            cands = evaluate_filter(s, *a.filter, &matched);
        }
    }
    std::vector<uint32_t> ids(cands.cardinality());
    cands.toUint32Array(ids.data());
    std::vector<float> scores(ids.size(), 0.0f);
    for (size_t i = 0; i < terms.size(); ++i) {
        add_boost(title_sets[i].get(), cands, ids, scores, a.title_boost);
        add_boost(body_sets[i].get(), cands, ids, scores, a.body_boost);
    }
    std::vector<ScorePair> out(ids.size());
    for (size_t j = 0; j < ids.size(); ++j) out[j] = {ids[j], scores[j]};
    return out;
}

// The phrase bonus of one entry: the query's tokens as a phrase, in title and in body.
Status add_phrase_bonus(ScorePair& p, const CoreIndex& core, const std::vector<std::string>& phrase,
                        const SearchArgs& a) {
    if (a.max_result_bytes) {
        const auto lens = core.store.result_field_lengths(p.id, true);
        if (sat_mul_u64(sat_add_u64(lens[1], lens[3]), 4) > *a.max_result_bytes) return search_budget_error();
    }
    const float n = static_cast<float>(phrase.size());
    if (text_contains_phrase_fast(core.store.get_title(p.id), phrase)) p.score += a.title_boost * n;
    if (text_contains_phrase_fast(core.store.get_document(p.id), phrase)) p.score += a.body_boost * n;
    return Status::ok();
}

}  // namespace

Result<std::vector<ResultRow>> do_search(CoreRef core, const Snapshot& snap, const SearchArgs& a) {
    const Paging pg = paging_from(a.limit, a.page, a.page_size);
    if (pg.nothing) return std::vector<ResultRow>{};
    const uint64_t k = pg.cap;
    const std::vector<std::string> terms = distinct_query_terms(a.query);
    const std::vector<std::string> query_tokens = tokenize(a.query);
    AssemblyOptions opts{a.return_content, a.highlight, &query_tokens, a.fuzzy_dist, a.highlight_window,
                         a.max_result_bytes};

    const ViewHolders v(snap, terms, a.fuzzy_dist);
    std::vector<ScorePair> cands;
    if (terms.empty()) {
        if (a.filter == nullptr) return std::vector<ResultRow>{};
        cands = newest_matches(evaluate_filter(ReadView(snap), *a.filter), k, 1.0f);
    } else {
        const FuzzyLengthBuckets* base_buckets = a.fuzzy_dist > 0 ? &v.base.fuzzy_length_buckets() : nullptr;
        cands = score_structure(v.base, v.holders[0], base_buckets, terms, a, snap.delta->known_field_names.get());
        if (v.has_delta) {
            FuzzyLengthBuckets delta_buckets;
            if (a.fuzzy_dist > 0) {
                bucket_terms(v.logged.title, delta_buckets.title);
                bucket_terms(v.logged.body, delta_buckets.body);
            }
            std::vector<ScorePair> d =
                score_structure(v.delta, v.holders[1], a.fuzzy_dist > 0 ? &delta_buckets : nullptr, terms, a);
            cands.insert(cands.end(), d.begin(), d.end());
            std::erase_if(cands, [&](const ScorePair& p) { return v.delta.deleted.contains(p.id); });
        }
    }

    std::shared_lock<std::shared_mutex> rl(core.lock);
    const CoreIndex& c = core.index;
    std::vector<std::vector<std::string>> phrases;
    if (a.query.find('"') != std::string::npos) phrases = extract_quoted_phrases(a.query);
    TextReader reader(c, a.max_result_bytes);
    // Keeps the best `n` candidates that hold every quoted phrase, sorted. Without a budget only
    // the head of the ranking is read; with one, every candidate is checked first, so an
    // oversized text fails the search whatever the page.
    const auto best_with_phrases = [&](uint64_t n) -> Status {
        if (phrases.empty()) {
            select_top_sorted(cands, n);
        } else if (a.max_result_bytes) {
            QV_TRY(filter_by_quoted_phrases(cands, phrases, reader));
            select_top_sorted(cands, n);
        } else {
            take_top_accepted(cands, n, [&](uint32_t id) { return holds_phrases(id, phrases, reader); });
        }
        return Status::ok();
    };

    const std::vector<std::string>& rerank_phrase = a.fuzzy_dist == 0 ? query_tokens : std::vector<std::string>{};
    const bool rerank = !a.page_size && !env_bool(env::DISABLE_PHRASE_RERANK, false) && rerank_phrase.size() >= 2 &&
                        !cands.empty();
    if (!rerank) {
        QV_TRY(best_with_phrases(k));
        cut_page(cands, pg.offset, pg.count);
        return assemble_results(c, cands, opts);
    }
    const uint64_t pool = std::max(k, sat_mul_u64(k, env_u64(env::PHRASE_RERANK_MULT, 2)));
    QV_TRY(best_with_phrases(pool));
    if (cands.empty()) return std::vector<ResultRow>{};
    uint64_t bonus_count = cands.size();  // immediate rerank: the whole pool
    if (a.return_content || a.highlight) {
        // The bodies are read for the results anyway: the bonus goes to the head of the pool.
        const std::optional<std::string> raw = env_text(env::DEFERRED_PHRASE_POOL);
        const std::optional<uint64_t> d = raw ? parse_env_u64(*raw) : std::nullopt;
        bonus_count = d ? *d : std::max<uint64_t>(pool, 1);
    }
    for (uint64_t i = 0; i < std::min<uint64_t>(bonus_count, cands.size()); ++i) {
        QV_TRY(add_phrase_bonus(cands[i], c, rerank_phrase, a));
    }
    select_top_sorted(cands, k);
    return assemble_results(c, cands, opts);
}

}  // namespace quelvarn
