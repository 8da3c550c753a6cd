// Pieces the three search engines share: one read interface over the index holders (a Base
// and a Delta, published or the writer's own), budget-aware document text
// readers, quoted-phrase filtering, the page cut and result assembly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <roaring/roaring.hh>

#include "core/index/core_index.h"
#include "core/mvcc/snapshot.h"
#include "core/search/bm25.h"
#include "core/search/search.h"
#include "core/util/error.h"

namespace quelvarn {

inline constexpr const char* kSearchBudgetMessage = "search result exceeds max_result_bytes";
Error search_budget_error();

// What scoring and matching read of one index holder. All members belong to the holder and
// describe only its own ids (a delta's ids start at `first_id`).
struct Holder {
    const PostingsMap* title = nullptr;
    const PostingsMap* body = nullptr;
    const TfMap* title_tf = nullptr;
    const TfMap* body_tf = nullptr;
    const Roaring* valid = nullptr;
    std::span<const uint32_t> doc_lengths;
    uint32_t first_id = 0;

    const Roaring* title_postings(std::string_view term) const { return find(*title, term); }
    const Roaring* body_postings(std::string_view term) const { return find(*body, term); }
    const TfList* title_list(std::string_view term) const { return find(*title_tf, term); }
    const TfList* body_list(std::string_view term) const { return find(*body_tf, term); }

    static const Roaring* get(const SharedBitmap& b) { return b.get(); }
    static const TfList* get(const TfList& l) { return &l; }
    template <class Map>
    static auto find(const Map& map, std::string_view term) -> decltype(get(map.begin()->second)) {
        auto it = map.find(key_view(term));
        return it == map.end() ? nullptr : get(it->second);
    }
};

Holder holder_of(const Base& base);
// The writer's base and delta, for the engines that read the writer's index under its lock;
// the delta's postings of `terms` (all a query can look up) are built from the writer's log for
// the call. The base's valid set still holds ids deleted since the fold: intersect with
// core.valid.
struct WriterHolders {
    LoggedTerms logged;
    std::vector<Holder> holders;
    WriterHolders(const CoreIndex& core, std::span<const std::string> terms);
    WriterHolders(const WriterHolders&) = delete;
    WriterHolders& operator=(const WriterHolders&) = delete;
};

// The holders of a pinned snapshot that carry ids: the base, and the delta unless it is empty.
// The delta's postings of `terms` (all a query can look up) and, with `fuzzy_dist`, of every
// delta term within that edit distance of one of them, are read from the log it shares.
struct ViewHolders {
    const Base& base;
    const Delta& delta;
    bool has_delta;  // the delta holds documents or deletions
    LoggedTerms logged;
    std::vector<Holder> holders;
    explicit ViewHolders(const Snapshot& snap, std::span<const std::string> terms = {}, uint32_t fuzzy_dist = 0);
    ViewHolders(const ViewHolders&) = delete;
    ViewHolders& operator=(const ViewHolders&) = delete;
};

// Live-set statistics of the view a query scores against.
struct LiveStats {
    const Roaring* shared = nullptr;  // a holder's valid set, when it is the live set as is
    std::optional<Roaring> owned;     // otherwise the live set, computed for this query
    const Roaring& live() const { return owned ? *owned : *shared; }
    bool has_deletes = false;
    uint64_t n = 0;
    uint64_t total_length = 0;
};
LiveStats live_stats(const ViewHolders& v);
LiveStats live_stats(const CoreIndex& core);

// Live df of one term in one field, summed over holders.
uint64_t live_df(std::span<const Holder> holders, bool title, std::string_view term, const LiveStats& st);

// Splits ascending candidate ids into per-holder segments (holders in ascending id order).
std::vector<ScoreSegment> split_segments(std::span<const Holder> holders, std::span<const uint32_t> ids);

// Reads titles and bodies through the writer's index (whose read lock the caller holds),
// refusing, when a budget is set, any text whose weight (4 bytes per byte) exceeds it. The
// first refusal is remembered; from then on every read returns empty text.
class TextReader {
public:
    TextReader(const CoreIndex& core, std::optional<uint64_t> budget) : core_(core), budget_(budget) {}
    std::string title(uint32_t id);
    std::string body(uint32_t id);
    // Checks without reading; true when within budget (or no budget).
    bool check_len(uint64_t len);
    bool exceeded() const { return exceeded_; }
    const CoreIndex& core() const { return core_; }

private:
    const CoreIndex& core_;
    std::optional<uint64_t> budget_;
    bool exceeded_ = false;
};

// Keeps the pairs whose title or body contains every phrase (each phrase in the title or,
// failing that, in the body, which is read at most once per pair). With a budget, a text over
// it fails the whole search.
Status filter_by_quoted_phrases(std::vector<ScorePair>& pairs, const std::vector<std::vector<std::string>>& phrases,
                                TextReader& reader);

// Whether one document holds every phrase (each in its title or, failing that, its body).
bool holds_phrases(uint32_t id, const std::vector<std::vector<std::string>>& phrases, TextReader& reader);

// The best `n` pairs, in result order, that pass `accept`, checking candidates in result order
// and stopping as soon as `n` have passed: the result equals filtering the whole list first and
// then selecting, but reads only as many texts as the head of the ranking needs.
template <class Accept>
void take_top_accepted(std::vector<ScorePair>& pairs, uint64_t n, Accept&& accept) {
    std::vector<ScorePair> kept;
    if (n == 0) {
        pairs.clear();
        return;
    }
    // Max-heap on result order: the best remaining pair is at the front.
    auto worse = [](const ScorePair& a, const ScorePair& b) { return ranks_before(b, a); };
    std::make_heap(pairs.begin(), pairs.end(), worse);
    auto end = pairs.end();
    while (end != pairs.begin() && kept.size() < n) {
        std::pop_heap(pairs.begin(), end, worse);
        --end;
        if (accept(end->id)) kept.push_back(*end);
    }
    pairs = std::move(kept);
}

// The slice [offset, offset + count) of sorted pairs.
void cut_page(std::vector<ScorePair>& pairs, uint64_t offset, uint64_t count);

// What to read for each hit of a page.
struct AssemblyOptions {
    bool return_content = false;
    bool highlight = false;
    const std::vector<std::string>* highlight_terms = nullptr;
    uint32_t fuzzy_dist = 0;
    uint64_t highlight_window = 30;
    std::optional<uint64_t> max_result_bytes;
};

// Builds the rows of a page; the caller holds the core read lock. With a budget, each hit is
// checked from stored lengths before its strings are read, and the whole call fails rather
// than return part of the page.
Result<std::vector<ResultRow>> assemble_results(const CoreIndex& core, std::span<const ScorePair> page,
                                                const AssemblyOptions& opts);

// The filter's live matches, highest ids first, at most `cap`, all with `score`.
std::vector<ScorePair> newest_matches(const Roaring& matches, uint64_t cap, float score);

// Without query words, the core engines answer with the filter's newest matches that the
// pinned snapshot can see (score 0); nothing without a filter.
std::vector<ScorePair> newest_filter_matches(const CoreIndex& core, const Snapshot& snap, const JsonValue* filter,
                                             uint64_t cap);

// Distinct tokens of `query` in first-occurrence order.
std::vector<std::string> distinct_query_terms(std::string_view query);

// ---------------------------------------------------------------------------------------------
// Ranking pieces shared by the BM25 and boolean-query engines

// A scored term with its field weights; an absent weight means the field is not scored.
struct WeightedTerm {
    std::string term;
    std::optional<float> title_weight;
    std::optional<float> body_weight;
};

// Ids of the holder's live documents holding every term (any term with `any`) in title or body.
Roaring match_terms(const Holder& h, const std::vector<std::string>& terms, bool any);

// Scores ascending `ids` (owned by `holders`, in ascending id order) from the stored lists:
// every id once, ascending; or, when WAND is enabled for `wand_k`, the WAND top-k in result
// order; or, with `top_k` above 0 (for callers that drop nothing before selecting), only the
// best `top_k` in result order.
std::vector<ScorePair> score_weighted_terms(std::span<const Holder> holders, std::span<const uint32_t> ids,
                                            const std::vector<WeightedTerm>& terms, float avgdl, uint64_t wand_k,
                                            uint64_t top_k = 0);

// Scores candidates of the writer's index by counting the terms in their text. With a budget,
// a candidate whose title and body weigh more than it fails the search before it is read.
// Counts stop at 65535 with `saturate_u16`; without `fixed_avgdl` the average length is the
// mean counted length of the candidates.
Result<std::vector<ScorePair>> counted_scores(const CoreIndex& core, const Roaring& candidates,
                                              const std::vector<WeightedTerm>& terms,
                                              std::optional<uint64_t> budget, bool saturate_u16,
                                              std::optional<float> fixed_avgdl);

// Drops pairs whose id is not live in the snapshot, keeping the order.
void keep_live_in(std::vector<ScorePair>& pairs, const Snapshot& snap);

// A per-document check still owed by a candidate list (a phrase of a boolean query verified
// against the text); called under the core read lock.
using DocCheck = std::function<bool(uint32_t id, TextReader& reader)>;

// Phrase filter, selection of the cap best, the page cut and assembly, under the core read lock.
// Without a budget, phrases and `check` are verified lazily in ranking order; with one, every
// candidate is verified in id order first, so an oversized text fails the search whatever page
// is asked for.
Result<std::vector<ResultRow>> finish_ranked(CoreRef core, std::vector<ScorePair> scored, const Paging& pg,
                                             const std::vector<std::vector<std::string>>& phrases,
                                             const AssemblyOptions& opts, const DocCheck& check = nullptr);

}  // namespace quelvarn
