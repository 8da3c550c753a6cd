// BM25 arithmetic, bulk scoring with rank cursors, WAND and top-k selection.
#include "core/search/bm25.h"

#include <algorithm>
#include <bit>
#include <cmath>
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

// Adds one field's contributions to a segment's candidates, block after ascending block, with
// one forward walk over the postings for the whole segment. When the postings are few against
// the candidates (4 x P <= C) every posting is read in order, its rank counted, and merged into
// the candidates. Otherwise each candidate's rank is looked up: inside a bitset container from
// a table of the words' running counts, without a branch on whether the field holds the
// candidate (a candidate it lacks reads a count and adds zero), since in a query of common
// words that test is a coin toss; inside other containers with a rank cursor.
class FieldScorer {
public:
    FieldScorer(const FieldRef& f, size_t n_candidates) : f_(f) {
        if (f.postings == nullptr || f.tf == nullptr || f.postings->isEmpty()) {
            f_.postings = nullptr;
            return;
        }
        const uint64_t p = f.postings->cardinality();
        tf_size_ = f.tf->size();
        by_postings_ = 4 * p <= n_candidates;
        if (by_postings_) {
            roaring_init_iterator(&f.postings->roaring, &it_);
            return;
        }
        cursor_ = RankCursor(*f.postings);
        // Adding a zero count must leave a score exactly as it was, and the list must have a
        // count for every posting (a short one takes the cursor's checked path).
        branchless_ = tf_size_ == p && std::isfinite(f.weight) && f.weight > 0.0f;
        if (branchless_) {
            ra_ = &f.postings->roaring.high_low_container;
            for (size_t c = 0; c * TfList::kChunk < tf_size_; ++c) chunks_.push_back(f.tf->chunk_data(c));
        }
    }

    QV_POPCNT_CLONES void add(std::span<const uint32_t> cands, const float* norms, float* scores) {
        if (f_.postings == nullptr) return;
        if (by_postings_) return add_by_postings(cands, norms, scores);
        const size_t n = cands.size();
        size_t j = 0;
        while (j < n) {
            const uint32_t hi = cands[j] >> 16;
            if (branchless_ && enter(hi)) {
                // Counts first, then the arithmetic in a loop of its own, which the compiler
                // runs several candidates at a time (same operations, same float results).
                const size_t from = j;
                if (counts_.size() < n) counts_.resize(n);
                for (; j < n && cands[j] >> 16 == hi; ++j) {
                    const uint32_t lo = cands[j] & 0xFFFF;
                    const uint64_t word = bits_[lo >> 6];
                    const uint64_t bit = (word >> (lo & 63)) & 1;
                    // Ids of the field up to the candidate; the candidate's own rank when it
                    // is one of them, else that of the id before it (clamped into the list).
                    const uint64_t upto = before_ + prefix_[lo >> 6] +
                                          static_cast<uint64_t>(std::popcount(word & ((uint64_t{2} << (lo & 63)) - 1)));
                    const uint64_t r = std::min(upto - bit, tf_size_ - 1);
                    const uint16_t count = chunks_[r / TfList::kChunk][r % TfList::kChunk] & static_cast<uint16_t>(-bit);
                    counts_[j] = static_cast<float>(count);
                }
                const float w = f_.weight;
                float* __restrict out = scores;
                const float* __restrict tf = counts_.data();
                for (size_t k = from; k < j; ++k) out[k] += bm25_term(tf[k], w, norms[k]);
                continue;
            }
            for (; j < n && cands[j] >> 16 == hi; ++j) {
                uint64_t rank = 0;
                if (!cursor_.seek(cands[j], rank)) continue;
                const uint16_t count = count_at(rank - 1);
                if (count != 0) scores[j] += bm25_term(static_cast<float>(count), f_.weight, norms[j]);
            }
        }
    }

private:
    void add_by_postings(std::span<const uint32_t> cands, const float* norms, float* scores) {
        const size_t n = cands.size();
        size_t j = 0;
        while (j < n) {
            if (pos_ == len_ && !refill()) return;
            while (pos_ < len_) {
                const uint32_t p = buf_[pos_];
                while (j < n && cands[j] < p) ++j;
                if (j == n) return;  // p belongs to a later block
                if (cands[j] == p) {
                    const uint16_t count = count_at(rank_);
                    if (count != 0) scores[j] += bm25_term(static_cast<float>(count), f_.weight, norms[j]);
                    ++j;
                }
                ++pos_;
                ++rank_;
            }
        }
    }

    // Moves to the container of the ids whose upper half is `hi` and reports whether it is a
    // bitset (its table then built). Ids of the containers passed are counted into before_.
    bool enter(uint32_t hi) {
        if (hi == hi_) return bits_ != nullptr;
        hi_ = hi;
        bits_ = nullptr;
        while (ci_ < ra_->size && ra_->keys[ci_] < hi) {
            uint8_t type = ra_->typecodes[ci_];
            const void* c = container_unwrap_shared(ra_->containers[ci_], &type);
            before_ += static_cast<uint64_t>(container_get_cardinality(c, type));
            ++ci_;
        }
        if (ci_ >= ra_->size || ra_->keys[ci_] != hi) return false;
        uint8_t type = ra_->typecodes[ci_];
        const void* c = container_unwrap_shared(ra_->containers[ci_], &type);
        if (type != BITSET_CONTAINER_TYPE_CODE) return false;
        bits_ = static_cast<const bitset_container_t*>(c)->array;
        prefix_.resize(1024);
        uint32_t acc = 0;
        for (size_t w = 0; w < 1024; ++w) {
            prefix_[w] = static_cast<uint16_t>(acc);
            acc += static_cast<uint32_t>(std::popcount(bits_[w]));
        }
        return true;
    }

    bool refill() {
        if (!it_.has_value) return false;
        len_ = roaring_read_uint32_iterator(&it_, buf_, kBuf);
        pos_ = 0;
        return len_ != 0;
    }

    // The count at 0-based rank `r`; 0 past the list's end.
    uint16_t count_at(uint64_t r) {
        if (r >= tf_size_) return 0;
        const uint64_t c = r / TfList::kChunk;
        if (c != chunk_) {
            chunk_ = c;
            chunk_data_ = f_.tf->chunk_data(static_cast<size_t>(c));
        }
        return chunk_data_[r % TfList::kChunk];
    }

    static constexpr uint32_t kBuf = 256;
    FieldRef f_;
    uint64_t tf_size_ = 0;
    bool by_postings_ = false;
    bool branchless_ = false;
    // Postings walk.
    roaring_uint32_iterator_t it_{};
    uint32_t buf_[kBuf];
    uint32_t len_ = 0, pos_ = 0;
    uint64_t rank_ = 0;  // postings consumed before buf_[pos_]
    uint64_t chunk_ = UINT64_MAX;
    const uint16_t* chunk_data_ = nullptr;
    // Rank lookups.
    RankCursor cursor_;
    const roaring_array_t* ra_ = nullptr;
    int32_t ci_ = 0;
    uint32_t hi_ = UINT32_MAX;
    uint64_t before_ = 0;
    const uint64_t* bits_ = nullptr;
    std::vector<uint16_t> prefix_;
    std::vector<const uint16_t*> chunks_;
    std::vector<float> counts_;  // scratch of the rank lookups, per candidate of a block
};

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
    // Candidates go through in blocks small enough that their norms and scores stay in cache
    // while every field adds to them.
    constexpr size_t kBlock = 4096;
    std::vector<float> norms(kBlock), scores(kBlock);
    std::optional<TopK> top;
    if (top_k != 0) top.emplace(top_k);
    // Most documents share a few hundred distinct lengths: a table of their norms replaces a
    // division per candidate (same function, same float result).
    constexpr uint32_t kTable = 2048;
    std::vector<float> norm_of(kTable, -1.0f);
    std::vector<FieldScorer> fields;
    for (const ScoreSegment& seg : segments) {
        const size_t n = seg.candidates.size();
        if (n == 0) continue;
        fields.clear();
        fields.reserve(2 * seg.terms.size());
        for (const TermRef& t : seg.terms) {
            fields.emplace_back(t.title, n);
            fields.emplace_back(t.body, n);
        }
        if (!top) out.reserve(out.size() + n);
        for (size_t from = 0; from < n; from += kBlock) {
            const std::span<const uint32_t> block = seg.candidates.subspan(from, std::min(kBlock, n - from));
            const size_t m = block.size();
            for (size_t j = 0; j < m; ++j) {
                const uint32_t dl = seg.length_of(block[j]);
                if (dl >= kTable) {
                    norms[j] = bm25_norm(dl, avgdl);
                    continue;
                }
                float& cached = norm_of[dl];
                if (cached < 0.0f) cached = bm25_norm(dl, avgdl);
                norms[j] = cached;
            }
            std::fill_n(scores.begin(), m, 0.0f);
            // Per document the fields add up in term order, title before body.
            for (FieldScorer& f : fields) f.add(block, norms.data(), scores.data());
            if (top) {
                for (size_t j = 0; j < m; ++j) top->offer({block[j], scores[j]});
            } else {
                for (size_t j = 0; j < m; ++j) out.push_back({block[j], scores[j]});
            }
        }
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
