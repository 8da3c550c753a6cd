// Shared search pieces: holder views, live statistics, text readers with budgets, phrase
// filtering, paging and result assembly.
#include <algorithm>
#include <cmath>

#include "core/filter/filter_eval.h"
#include "core/json/result_weight.h"
#include "core/search/search_internal.h"
#include "core/text/highlight.h"
#include "core/text/phrase.h"
#include "core/text/tokenizer.h"
#include "core/util/saturating.h"

namespace quelvarn {

// Every budget refusal in the search code returns this same ValueError, so callers cannot tell
// which text or row went over the budget.
Error search_budget_error() { return Error::python(PyExc::ValueError, kSearchBudgetMessage); }

// With page_size, cap covers every entry up to the end of the requested page, because earlier
// pages must still be ranked; for example page 2 and page_size 10 give cap 30, offset 20 and count
// 10. Without page_size, page is ignored and cap and count both equal limit with offset 0.
// Saturating arithmetic keeps a huge page from wrapping to a small cap.
Paging paging_from(uint64_t limit, std::optional<uint64_t> page, std::optional<uint64_t> page_size) {
    Paging p;
    if (page_size) {
        // cap stays 0 here; callers check `nothing` and return an empty list without searching.
        if (*page_size == 0) {
            p.nothing = true;
            return p;
        }
        const uint64_t pg = page.value_or(0);
        p.cap = sat_mul_u64(sat_add_u64(pg, 1), *page_size);
        p.offset = sat_mul_u64(pg, *page_size);
        p.count = *page_size;
    } else {
        p.cap = p.count = limit;
    }
    return p;
}

// A finite double beyond float range becomes infinity after the cast, so 1e39 is refused here as
// well as NaN and infinity.
Result<float> search_boost(double value) {
    const float f = static_cast<float>(value);
    if (!std::isfinite(f)) return Error::python(PyExc::ValueError, "search boost must be finite");
    return f;
}

// The base's ids start at 0, so its first_id is 0.
Holder holder_of(const Base& b) {
    return {&b.title_postings, &b.body_postings, &b.title_tf, &b.body_tf, &b.valid, b.doc_lengths.span(), 0};
}

namespace {

// The holder points into `t`, so it is only valid while that LoggedTerms lives.
Holder logged_holder(const LoggedTerms& t, const Roaring& valid, const ArrayView<uint32_t>& lengths,
                     uint32_t first_id) {
    return {&t.title, &t.body, &t.title_tf, &t.body_tf, &valid, lengths.span(), first_id};
}

}  // namespace

// The whole log is read, with UINT32_MAX as the end bound, for each query term. The base is pushed
// before the delta because split_segments expects holders in ascending first_id order.
WriterHolders::WriterHolders(const CoreIndex& c, std::span<const std::string> terms) {
    for (const std::string& term : terms) logged.read(*c.delta_postings, term, UINT32_MAX, c.tf_enabled);
    holders.push_back(holder_of(*c.base));
    holders.push_back(logged_holder(logged, c.delta.valid, c.delta.doc_lengths, c.delta.base_doc_count));
}

// Log reads stop at delta.log_end, so entries the writer appended after the pin stay invisible to
// this snapshot.
ViewHolders::ViewHolders(const Snapshot& snap, std::span<const std::string> terms, uint32_t fuzzy_dist)
    : base(*snap.base), delta(*snap.delta), has_delta(!snap.delta->empty()) {
    holders.push_back(holder_of(base));
    // An empty delta adds no holder, so live_stats and split_segments see the base alone.
    if (!has_delta) return;
    if (delta.log) {
        const PostingsLog& log = *delta.log;
        for (const std::string& term : terms) logged.read(log, term, delta.log_end, delta.log_tf);
        if (fuzzy_dist > 0) {
            // The delta's own terms near the query's: few, as the delta is small.
            std::vector<std::string> near;
            // Returns after the first matching query term, so one visit adds a term at most once;
            // exact query terms are skipped because they were already read above.
            const auto collect = [&](std::string_view t) {
                for (const std::string& q : terms) {
                    if (t != q && within_levenshtein(q, t, fuzzy_dist)) {
                        near.emplace_back(t);
                        return;
                    }
                }
            };
            log.body.for_each_term(delta.log_end, collect);
            log.title.for_each_term(delta.log_end, collect);
            for (const std::string& t : near) logged.read(log, t, delta.log_end, delta.log_tf);
        }
    }
    holders.push_back(logged_holder(logged, delta.valid, delta.doc_lengths, delta.base_doc_count));
}

// Without a delta, the base's valid set is the live set and is shared without copying. With a
// delta, the live set is built as the union of both valid sets minus the delta's deletions.
LiveStats live_stats(const ViewHolders& v) {
    LiveStats st;
    if (!v.has_delta) {
        st.shared = &v.base.valid;
        st.has_deletes = !v.base.deleted.isEmpty();
        st.total_length = v.base.total_doc_length;
    } else {
        st.owned = v.base.valid | v.delta.valid;
        *st.owned -= v.delta.deleted;
        st.has_deletes = !v.base.deleted.isEmpty() || !v.delta.deleted.isEmpty();
        uint64_t total = sat_add_u64(v.base.total_doc_length, v.delta.total_doc_length);
        // Roaring iterates in ascending order, so the loop can stop at the first delta id. For
        // example, with base_doc_count 100 and deletions {5, 120}, only the length of id 5 is
        // subtracted.
        for (uint32_t id : v.delta.deleted) {
            if (id >= v.delta.base_doc_count) break;  // ascending: the rest are delta ids
            // The total is clamped at 0 rather than allowed to wrap below zero.
            if (id < v.base.doc_lengths.size()) total = total > v.base.doc_lengths[id] ? total - v.base.doc_lengths[id] : 0;
        }
        st.total_length = total;
    }
    st.n = st.live().cardinality();
    return st;
}

LiveStats live_stats(const CoreIndex& core) {
    LiveStats st;
    st.shared = &core.valid;
    st.has_deletes = !core.deleted.isEmpty();
    st.total_length = core.total_doc_length;
    st.n = core.valid.cardinality();
    return st;
}

// Each holder's postings hold only its own ids, so summing over holders counts no document twice.
uint64_t live_df(std::span<const Holder> holders, bool title, std::string_view term, const LiveStats& st) {
    uint64_t df = 0;
    for (const Holder& h : holders) {
        const Roaring* p = title ? h.title_postings(term) : h.body_postings(term);
        if (p) df += bm25_live_df(*p, st.live(), st.has_deletes);
    }
    return df;
}

// Both ids and holders must be ascending for lower_bound to work. For example, holders with
// first_id 0 and 100 split ids {3, 50, 100, 150} into [3, 50] and [100, 150]. The last holder
// takes every remaining id.
std::vector<ScoreSegment> split_segments(std::span<const Holder> holders, std::span<const uint32_t> ids) {
    std::vector<ScoreSegment> segs(holders.size());
    size_t from = 0;
    for (size_t i = 0; i < holders.size(); ++i) {
        const uint64_t next_first = i + 1 < holders.size() ? holders[i + 1].first_id : UINT64_MAX;
        size_t to = from;
        if (next_first == UINT64_MAX) {
            to = ids.size();
        } else {
            to = static_cast<size_t>(std::lower_bound(ids.begin() + static_cast<ptrdiff_t>(from), ids.end(),
                                                      static_cast<uint32_t>(next_first)) -
                                     ids.begin());
        }
        segs[i].candidates = ids.subspan(from, to - from);
        segs[i].doc_lengths = holders[i].doc_lengths;
        segs[i].first_id = holders[i].first_id;
        from = to;
    }
    return segs;
}

// ---------------------------------------------------------------------------------------------
// Text readers and phrase filtering

bool TextReader::check_len(uint64_t len) {
    // Once a refusal has happened, every later check fails, even for small lengths.
    if (exceeded_) return false;
    // Each byte weighs 4, so with a budget of 1000 a 300-byte text weighs 1200 and is refused.
    if (budget_ && sat_mul_u64(len, 4) > *budget_) {
        exceeded_ = true;
        return false;
    }
    return true;
}

std::string TextReader::title(uint32_t id) {
    // Entry 1 of the stored field lengths is the length checked for a title.
    if (budget_ && !check_len(core_.store.result_field_lengths(id, false)[1])) return {};
    if (exceeded_) return {};
    return core_.store.get_title(id);
}

std::string TextReader::body(uint32_t id) {
    if (budget_ && !check_len(core_.store.document_len(id))) return {};
    if (exceeded_) return {};
    return core_.store.get_document(id);
}

// The title is always read. The body is read only when some phrase is missing from the title, and
// then at most once. A refused read yields empty text, which simply fails the phrase here.
bool holds_phrases(uint32_t id, const std::vector<std::vector<std::string>>& phrases, TextReader& reader) {
    if (phrases.empty()) return true;
    const std::string title = reader.title(id);
    std::optional<std::string> body;
    for (const auto& phrase : phrases) {
        if (text_contains_phrase_fast(title, phrase)) continue;
        if (!body) body = reader.body(id);
        if (!text_contains_phrase_fast(*body, phrase)) return false;
    }
    return true;
}

// Compacts in place and keeps the ranking order. If the budget is exceeded, the function returns
// early and leaves the vector partly rewritten.
Status filter_by_quoted_phrases(std::vector<ScorePair>& pairs, const std::vector<std::vector<std::string>>& phrases,
                                TextReader& reader) {
    if (phrases.empty()) return Status::ok();
    size_t kept = 0;
    for (const ScorePair& p : pairs) {
        const bool all = holds_phrases(p.id, phrases, reader);
        // Checked after each document because a refused read looks like a plain non-match to
        // holds_phrases.
        if (reader.exceeded()) return search_budget_error();
        if (all) pairs[kept++] = p;
    }
    pairs.resize(kept);
    return Status::ok();
}

// For example, 25 pairs with offset 20 and count 10 keep indices 20 to 24. The tail is erased
// first, so the front erase shifts only the kept pairs.
void cut_page(std::vector<ScorePair>& pairs, uint64_t offset, uint64_t count) {
    if (offset >= pairs.size()) {
        pairs.clear();
        return;
    }
    const uint64_t end = std::min<uint64_t>(pairs.size(), sat_add_u64(offset, count));
    pairs.erase(pairs.begin() + static_cast<ptrdiff_t>(end), pairs.end());
    pairs.erase(pairs.begin(), pairs.begin() + static_cast<ptrdiff_t>(offset));
}

// With cardinality 10 and cap 3, select takes rank 7, the smallest of the three largest ids. Those
// three ids are collected in ascending order and then emitted in reverse, highest first.
std::vector<ScorePair> newest_matches(const Roaring& matches, uint64_t cap, float score) {
    std::vector<ScorePair> out;
    if (cap == 0) return out;
    const uint64_t card = matches.cardinality();
    const uint64_t n = std::min(cap, card);
    std::vector<uint32_t> ids;
    ids.reserve(static_cast<size_t>(n));
    if (n == card) {
        ids.resize(static_cast<size_t>(n));
        matches.toUint32Array(ids.data());
    } else {
        uint32_t first = 0;
        matches.select(static_cast<uint32_t>(card - n), &first);
        auto it = matches.begin();
        it.equalorlarger(first);
        for (; it != matches.end() && ids.size() < n; ++it) ids.push_back(*it);
    }
    out.reserve(ids.size());
    // Reverse iteration gives descending ids, which is the newest-first order.
    for (size_t i = ids.size(); i-- > 0;) out.push_back({ids[i], score});
    return out;
}

std::vector<ScorePair> newest_filter_matches(const CoreIndex& core, const Snapshot& snap, const JsonValue* filter,
                                             uint64_t cap) {
    // Without a filter there is nothing to list, even when the index holds documents.
    if (filter == nullptr) return {};
    Roaring m = evaluate_filter(core, *filter);
    // Cut to the snapshot before taking the newest: ids the pin cannot see must not take
    // places on the page.
    m &= snap.live();
    return newest_matches(m, cap, 0.0f);
}

// The set stores owned copies because the token views last only for the visit.
std::vector<std::string> distinct_query_terms(std::string_view query) {
    std::vector<std::string> out;
    absl::flat_hash_set<std::string> seen;
    visit_tokens(query, [&](std::string_view tok) {
        if (seen.insert(std::string(tok)).second) out.emplace_back(tok);
    });
    return out;
}

// ---------------------------------------------------------------------------------------------
// Result assembly

namespace {

// Fixed weights for the budget check: a per-row overhead, and a per-word cost used to estimate
// highlighting.
constexpr uint64_t kRowOverhead = 256;
constexpr uint64_t kPerWord = 48;

ResultRow base_row(const CoreIndex& core, const ScorePair& p) {
    ResultRow row;
    row.id = core.store.get_external_id(p.id);
    row.score = p.score;
    row.title = core.store.get_title(p.id);
    row.metadata = core.store.get_metadata_or_empty_object(p.id);
    return row;
}

// No snippet unless highlighting is asked for, text was read and is non-empty, and terms are
// given.
std::optional<std::string> snippet_for(const std::optional<std::string>& text, const AssemblyOptions& o) {
    if (!o.highlight || !text || text->empty() || o.highlight_terms == nullptr) return std::nullopt;
    return compute_highlight(*text, *o.highlight_terms, o.fuzzy_dist, o.highlight_window);
}

}  // namespace

Result<std::vector<ResultRow>> assemble_results(const CoreIndex& core, std::span<const ScorePair> page,
                                                const AssemblyOptions& o) {
    std::vector<ResultRow> rows;
    rows.reserve(page.size());
    const bool want_text = o.return_content || o.highlight;
    if (!o.max_result_bytes) {
        for (const ScorePair& p : page) {
            ResultRow row = base_row(core, p);
            std::optional<std::string> text;
            // The document is read once and shared by the highlight and the content.
            if (want_text) text = core.store.read_document(p.id);
            row.highlight = snippet_for(text, o);
            // Moved only after snippet_for has read the text, because the move leaves `text`
            // unusable.
            if (o.return_content) row.content = std::move(text);
            rows.push_back(std::move(row));
        }
        return rows;
    }

    const uint64_t budget = *o.max_result_bytes;
    uint64_t used = 0;
    for (const ScorePair& p : page) {
        // Clamped at 0, so any positive estimate is refused once the budget is spent.
        const uint64_t remaining = budget > used ? budget - used : 0;
        // Refuse from the stored lengths before any string of this hit is read.
        const auto lens = core.store.result_field_lengths(p.id, want_text);
        const std::string metadata = core.store.get_metadata_or_empty_object(p.id);
        const uint64_t meta_weight = metadata_memory_weight(metadata);
        // The sum of entries 0, 1 and 3 weighs 4 per byte; for example, lengths 10, 20 and 100
        // give 520, before adding metadata weight and the 256-byte row overhead.
        uint64_t estimate = sat_mul_u64(sat_add_u64(sat_add_u64(lens[0], lens[1]), lens[3]), 4);
        estimate = sat_add_u64(sat_add_u64(estimate, meta_weight), kRowOverhead);
        if (estimate > remaining) return search_budget_error();

        std::optional<std::string> text;
        if (want_text) {
            text = core.store.read_document(p.id);
            if (o.highlight && text && !text->empty()) {
                // Highlighting is estimated at 48 per whitespace word, so a 1000-word text adds
                // 48000 before the snippet is computed.
                const uint64_t words = count_whitespace_words(*text);
                if (sat_add_u64(estimate, sat_mul_u64(words, kPerWord)) > remaining) return search_budget_error();
            }
        }
        ResultRow row;
        row.id = core.store.get_external_id(p.id);
        row.score = p.score;
        row.title = core.store.get_title(p.id);
        row.metadata = metadata;
        row.highlight = snippet_for(text, o);
        if (o.return_content) row.content = std::move(text);
        // Only this measured weight of the built strings is added to `used`; the estimates above
        // serve solely to refuse early.
        uint64_t strings = sat_add_u64(row.id.size(), row.title.size());
        if (row.content) strings = sat_add_u64(strings, row.content->size());
        if (row.highlight) strings = sat_add_u64(strings, row.highlight->size());
        const uint64_t weight =
            sat_add_u64(sat_add_u64(sat_mul_u64(strings, 4), metadata_memory_weight(row.metadata)), kRowOverhead);
        // Refusing here fails the whole call, so a partial page is never returned.
        if (weight > remaining) return search_budget_error();
        used = sat_add_u64(used, weight);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace quelvarn
