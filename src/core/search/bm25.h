// Relevance arithmetic shared by the BM25 and boolean-query searches: the BM25 formula with
// k1 = 1.2 and b = 0.75 in 32-bit float, IDF over live documents, length normalization,
// scoring of candidate sets against postings and term-frequency lists, optional WAND top-k,
// and the one result order every ranked list is sorted into (score descending with NaN
// lowest, then internal id descending, so that among equal scores the newer document wins).
//
// Scoring input is split into segments: one per index holder whose ids the candidates touch
// (a published base and its delta, or the writer's index alone). A holder's postings and
// term-frequency lists only ever describe its own ids, so a document is scored from its own
// holder's lists; the per-field weights (IDF and boosts) are computed over the whole view by
// the caller and are the same in every segment.
//
// Nothing here touches files, locks or Python.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include <roaring/roaring.hh>

#include "core/index/postings.h"

namespace quelvarn {

struct ScorePair {
    uint32_t id;
    float score;
};

// Total order on scores: NaN below every number and equal to NaN; -0.0 equals +0.0.
inline bool score_less(float a, float b) {
    if (std::isnan(a)) return !std::isnan(b);
    if (std::isnan(b)) return false;
    return a < b;
}

// The result order: true when `a` ranks before `b`.
inline bool ranks_before(const ScorePair& a, const ScorePair& b) {
    if (score_less(b.score, a.score)) return true;
    if (score_less(a.score, b.score)) return false;
    return a.id > b.id;
}

// Keeps the `cap` best pairs in result order and sorts them (linear selection, then a sort of
// the kept prefix only).
void select_top_sorted(std::vector<ScorePair>& pairs, uint64_t cap);

// IDF of a term in one field: ln((N - df + 0.5) / (df + 0.5) + 1) in 32-bit float, with df
// capped at N; 0 when N or df is 0.
float bm25_idf(uint64_t n, uint64_t df);
// Total length / max(N, 1), raised to at least 1.
float bm25_avgdl(uint64_t total_length, uint64_t n);
// Live document frequency: |postings| without deletions, else |postings & live| counted
// container by container without building the intersection.
uint64_t bm25_live_df(const Roaring& postings, const Roaring& live, bool has_deletes);
// k1 * ((1 - b) + b * dl / avgdl), with a length of 0 read as 1.
float bm25_norm(uint32_t doc_length, float avgdl);
// The contribution of one field with count `tf` and weight `weight`.
inline float bm25_term(float tf, float weight, float norm) { return 2.2f * tf * weight / (tf + norm); }

// One field (title or body) of one scored term or leaf inside one holder. A missing bitmap
// or list makes the field contribute nothing.
struct FieldRef {
    const Roaring* postings = nullptr;
    const TfList* tf = nullptr;
    float weight = 0.0f;
};

// The two fields of one scored term in one holder.
struct TermRef {
    FieldRef title;
    FieldRef body;
};

// One holder's share of a scoring call.
struct ScoreSegment {
    std::span<const uint32_t> candidates;  // ascending, all owned by this holder
    std::vector<TermRef> terms;            // in summation order
    std::span<const uint32_t> doc_lengths;
    uint32_t first_id = 0;  // doc_lengths[k] belongs to id first_id + k

    uint32_t length_of(uint32_t id) const {
        if (id < first_id) return 0;
        const uint64_t k = id - first_id;
        return k < doc_lengths.size() ? doc_lengths[k] : 0;
    }
};

// Scores every candidate of every segment (segments in ascending id order), appending the
// pairs in ascending id order, zero scores included. For each document the fields are added
// in term order, title before body. With `top_k` above 0, `out` instead receives only the
// best `top_k` pairs, in result order, without the whole list ever being built.
void score_segments(std::span<const ScoreSegment> segments, float avgdl, std::vector<ScorePair>& out,
                    uint64_t top_k = 0);

// The full score of one document of `seg` (random access; used by WAND and by tests).
float score_document(const ScoreSegment& seg, uint32_t id, float avgdl);

// WAND top-k over the same input: at most k pairs, in result order.
std::vector<ScorePair> wand_top_k(std::span<const ScoreSegment> segments, float avgdl, uint64_t k);

// Whether WAND runs for a top-k of `k` (the QUELVARN_ENABLE_WAND flag and k >= 1).
bool wand_enabled(uint64_t k);

}  // namespace quelvarn
