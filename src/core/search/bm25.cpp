// BM25 arithmetic, bulk scoring with rank cursors, WAND and top-k selection.
#include "core/search/bm25.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/search/rank_cursor.h"
#include "core/util/env.h"

namespace quelvarn {

namespace {

// The best k pairs seen so far in result order, in a heap whose front is the worst kept one.
class TopK {
public:
    explicit TopK(uint64_t k) : k_(k) { heap_.reserve(static_cast<size_t>(std::min<uint64_t>(k, 4096))); }

    void offer(const ScorePair& p) {
        if (heap_.size() < k_) {
            heap_.push_back(p);
            std::push_heap(heap_.begin(), heap_.end(), ranks_before);
            return;
        }
        // Most pairs score below the worst kept one; NaN on either side takes the full test.
        if (k_ == 0 || p.score < heap_.front().score || !ranks_before(p, heap_.front())) return;
        std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
        heap_.back() = p;
        std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    }

    std::vector<ScorePair> take() { return std::move(heap_); }

private:
    uint64_t k_;
    std::vector<ScorePair> heap_;
};

}  // namespace

void select_top_sorted(std::vector<ScorePair>& pairs, uint64_t cap) {
    if (cap < pairs.size() && cap <= pairs.size() / 16) {
        // A small page of a long list: one pass against the worst kept entry rejects almost
        // every pair with a single comparison.
        TopK top(cap);
        for (const ScorePair& p : pairs) top.offer(p);
        pairs = top.take();
    } else if (cap < pairs.size()) {
        std::nth_element(pairs.begin(), pairs.begin() + static_cast<ptrdiff_t>(cap), pairs.end(), ranks_before);
        pairs.resize(cap);
    }
    std::sort(pairs.begin(), pairs.end(), ranks_before);
}

float bm25_idf(uint64_t n, uint64_t df) {
    if (n == 0 || df == 0) return 0.0f;
    df = std::min(df, n);
    const float rest = static_cast<float>(n - df);
    const float dff = static_cast<float>(df);
    return std::log((rest + 0.5f) / (dff + 0.5f) + 1.0f);
}

float bm25_avgdl(uint64_t total_length, uint64_t n) {
    const float avg = static_cast<float>(total_length) / static_cast<float>(std::max<uint64_t>(n, 1));
    return std::max(avg, 1.0f);
}

uint64_t bm25_live_df(const Roaring& postings, const Roaring& live, bool has_deletes) {
    if (!has_deletes) return postings.cardinality();
    return postings.and_cardinality(live);
}

float bm25_norm(uint32_t doc_length, float avgdl) {
    const float dl = static_cast<float>(doc_length == 0 ? 1 : doc_length);
    return 1.2f * (0.25f + 0.75f * dl / avgdl);
}

namespace {

// Adds one field's contributions to the scores of the segment's candidates (parallel arrays).
QV_POPCNT_CLONES void add_field(const FieldRef& f, std::span<const uint32_t> cands, const std::vector<float>& norms,
               std::vector<float>& scores) {
    if (f.postings == nullptr || f.tf == nullptr || f.postings->isEmpty()) return;
    const TfList& tf = *f.tf;
    RankCursor cur(*f.postings);
    // Skip candidates below the postings' first id cheaply; the cursor does the rest.
    for (size_t j = 0; j < cands.size(); ++j) {
        uint64_t rank = 0;
        if (!cur.seek(cands[j], rank)) continue;
        if (rank - 1 >= tf.size()) continue;
        const uint16_t count = tf[rank - 1];
        if (count == 0) continue;
        scores[j] += bm25_term(static_cast<float>(count), f.weight, norms[j]);
    }
}

float field_contribution(const FieldRef& f, uint32_t id, float norm) {
    if (f.postings == nullptr || f.tf == nullptr || !f.postings->contains(id)) return 0.0f;
    const uint64_t rank = f.postings->rank(id);
    if (rank - 1 >= f.tf->size()) return 0.0f;
    const uint16_t count = (*f.tf)[rank - 1];
    if (count == 0) return 0.0f;
    return bm25_term(static_cast<float>(count), f.weight, norm);
}

}  // namespace

void score_segments(std::span<const ScoreSegment> segments, float avgdl, std::vector<ScorePair>& out,
                    uint64_t top_k) {
    std::vector<float> norms, scores;
    std::optional<TopK> top;
    if (top_k != 0) top.emplace(top_k);
    // Most documents share a few hundred distinct lengths: a table of their norms replaces a
    // division per candidate (same function, same float result).
    constexpr uint32_t kTable = 2048;
    std::vector<float> norm_of(kTable, -1.0f);
    for (const ScoreSegment& seg : segments) {
        const size_t n = seg.candidates.size();
        if (n == 0) continue;
        norms.resize(n);
        for (size_t j = 0; j < n; ++j) {
            const uint32_t dl = seg.length_of(seg.candidates[j]);
            if (dl >= kTable) {
                norms[j] = bm25_norm(dl, avgdl);
                continue;
            }
            float& cached = norm_of[dl];
            if (cached < 0.0f) cached = bm25_norm(dl, avgdl);
            norms[j] = cached;
        }
        scores.assign(n, 0.0f);
        for (const TermRef& t : seg.terms) {
            add_field(t.title, seg.candidates, norms, scores);
            add_field(t.body, seg.candidates, norms, scores);
        }
        if (top) {
            for (size_t j = 0; j < n; ++j) top->offer({seg.candidates[j], scores[j]});
            continue;
        }
        out.reserve(out.size() + n);
        for (size_t j = 0; j < n; ++j) out.push_back({seg.candidates[j], scores[j]});
    }
    if (top) {
        out = top->take();
        std::sort(out.begin(), out.end(), ranks_before);
    }
}

float score_document(const ScoreSegment& seg, uint32_t id, float avgdl) {
    const float norm = bm25_norm(seg.length_of(id), avgdl);
    float sum = 0.0f;
    for (const TermRef& t : seg.terms) {
        sum += field_contribution(t.title, id, norm);
        sum += field_contribution(t.body, id, norm);
    }
    return sum;
}

bool wand_enabled(uint64_t k) { return k != 0 && env_bool(env::ENABLE_WAND, false); }

namespace {

// Min-heap order of the WAND top-k: lowest score first, then lowest id.
bool heap_less(const ScorePair& a, const ScorePair& b) {
    if (score_less(a.score, b.score)) return true;
    if (score_less(b.score, a.score)) return false;
    return a.id < b.id;
}

struct WandCursor {
    std::vector<uint32_t> ids;  // (title | body) & candidates, ascending, over all segments
    size_t pos = 0;
    float upper = 0.0f;
    uint32_t current() const { return ids[pos]; }
    bool done() const { return pos >= ids.size(); }
};

}  // namespace

QV_POPCNT_CLONES std::vector<ScorePair> wand_top_k(std::span<const ScoreSegment> segments, float avgdl,
                                                   uint64_t k) {
    const size_t n_terms = segments.empty() ? 0 : segments.front().terms.size();
    const auto score_all = [&] {
        std::vector<ScorePair> out;
        score_segments(segments, avgdl, out, k);
        return out;
    };
    // With one term every candidate holds it: there is nothing to skip.
    if (n_terms <= 1) return score_all();
    std::vector<Roaring> seg_cands(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        seg_cands[i].addMany(segments[i].candidates.size(), segments[i].candidates.data());
    }
    // WAND skips a document only when it lacks terms whose bounds it needs; when every term
    // covers every candidate (a conjunctive query) it would score them all, with extra work.
    // Counting, without building the lists, tells which case this is.
    const auto covers_all = [&](size_t t) {
        for (size_t i = 0; i < segments.size(); ++i) {
            const Roaring* title = segments[i].terms[t].title.postings;
            const Roaring* body = segments[i].terms[t].body.postings;
            const Roaring& cands = seg_cands[i];
            const uint64_t want = segments[i].candidates.size();
            // Usually one field alone settles it (a word of every candidate's body).
            const uint64_t in_body = body ? body->and_cardinality(cands) : 0;
            if (in_body == want) continue;
            const uint64_t in_title = title ? title->and_cardinality(cands) : 0;
            if (in_title == want) continue;
            if (!title || !body || in_title + in_body - (*title & *body).and_cardinality(cands) < want) return false;
        }
        return true;
    };
    bool can_skip = false;
    for (size_t t = 0; t < n_terms && !can_skip; ++t) can_skip = !covers_all(t);
    if (!can_skip) return score_all();

    std::vector<WandCursor> cursors;
    for (size_t t = 0; t < n_terms; ++t) {
        WandCursor c;
        bool title = false, body = false;
        float tw = 0.0f, bw = 0.0f;
        for (size_t i = 0; i < segments.size(); ++i) {
            const TermRef& ref = segments[i].terms[t];
            tw = ref.title.weight;
            bw = ref.body.weight;
            title |= ref.title.postings != nullptr;
            body |= ref.body.postings != nullptr;
            if (seg_cands[i].isEmpty()) continue;
            Roaring matched;
            if (ref.title.postings) matched |= *ref.title.postings & seg_cands[i];
            if (ref.body.postings) matched |= *ref.body.postings & seg_cands[i];
            const size_t at = c.ids.size();
            c.ids.resize(at + matched.cardinality());
            matched.toUint32Array(c.ids.data() + at);
        }
        if (c.ids.empty()) continue;
        c.upper = (title ? 2.2f * tw : 0.0f) + (body ? 2.2f * bw : 0.0f);
        cursors.push_back(std::move(c));
    }

    // Documents are scored in ascending id order, so each field's rank comes from a cursor
    // that only moves forward.
    std::vector<std::vector<RankCursor>> field_cursors(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        for (const TermRef& t : segments[i].terms) {
            field_cursors[i].push_back(t.title.postings ? RankCursor(*t.title.postings) : RankCursor());
            field_cursors[i].push_back(t.body.postings ? RankCursor(*t.body.postings) : RankCursor());
        }
    }
    auto score_in_order = [&](uint32_t id) {
        size_t si = 0;
        for (size_t i = segments.size(); i-- > 1;) {
            const auto& c = segments[i].candidates;
            if (!c.empty() && id >= c.front()) {
                si = i;
                break;
            }
        }
        const ScoreSegment& seg = segments[si];
        const float norm = bm25_norm(seg.length_of(id), avgdl);
        float sum = 0.0f;
        for (size_t t = 0; t < seg.terms.size(); ++t) {
            for (int f = 0; f < 2; ++f) {
                const FieldRef& ref = f == 0 ? seg.terms[t].title : seg.terms[t].body;
                uint64_t rank = 0;
                if (ref.tf == nullptr || !field_cursors[si][2 * t + f].seek(id, rank)) continue;
                if (rank - 1 >= ref.tf->size()) continue;
                const uint16_t count = (*ref.tf)[rank - 1];
                if (count != 0) sum += bm25_term(static_cast<float>(count), ref.weight, norm);
            }
        }
        return sum;
    };

    std::vector<ScorePair> heap;
    heap.reserve(static_cast<size_t>(std::min<uint64_t>(k + 1, 4096)));
    float theta = -std::numeric_limits<float>::infinity();
    auto heap_cmp = [](const ScorePair& a, const ScorePair& b) { return heap_less(b, a); };  // min-heap
    std::vector<WandCursor*> order;
    for (;;) {
        order.clear();
        for (auto& c : cursors) {
            if (!c.done()) order.push_back(&c);
        }
        if (order.empty()) break;
        // A stable insertion sort: a query has a handful of cursors, and a general sort would
        // allocate a buffer for every document scored.
        for (size_t i = 1; i < order.size(); ++i) {
            WandCursor* c = order[i];
            size_t j = i;
            for (; j > 0 && order[j - 1]->current() > c->current(); --j) order[j] = order[j - 1];
            order[j] = c;
        }
        float acc = 0.0f;
        size_t pivot = order.size();
        for (size_t i = 0; i < order.size(); ++i) {
            acc += order[i]->upper;
            if (!score_less(acc, theta)) {
                pivot = i;
                break;
            }
        }
        if (pivot == order.size()) break;
        const uint32_t pivot_id = order[pivot]->current();
        if (order.front()->current() == pivot_id) {
            const float s = score_in_order(pivot_id);
            const ScorePair p{pivot_id, s};
            if (heap.size() < k) {
                heap.push_back(p);
                std::push_heap(heap.begin(), heap.end(), heap_cmp);
            } else if (heap_less(heap.front(), p)) {
                std::pop_heap(heap.begin(), heap.end(), heap_cmp);
                heap.back() = p;
                std::push_heap(heap.begin(), heap.end(), heap_cmp);
            }
            if (heap.size() == k) theta = heap.front().score;
            for (WandCursor* c : order) {
                if (c->current() == pivot_id) ++c->pos;
            }
        } else {
            for (WandCursor* c : order) {
                if (c->current() < pivot_id) {
                    auto it = std::lower_bound(c->ids.begin() + static_cast<ptrdiff_t>(c->pos), c->ids.end(), pivot_id);
                    c->pos = static_cast<size_t>(it - c->ids.begin());
                    break;
                }
            }
        }
    }
    // Emptying the heap: result order is total (ids are unique), so any sort gives one answer.
    std::sort(heap.begin(), heap.end(), ranks_before);
    return heap;
}

}  // namespace quelvarn
