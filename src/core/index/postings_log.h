// The writer's postings since the last fold, in the cheapest form to append to.
//
// Per field, a directory of every term seen gives each term one packed list of (id, count)
// pairs in ascending id order, and a list records which terms were touched since publication
// last looked. Readers never
// see this structure: publication turns what changed since it last looked into the bitmaps and
// lists of a published Delta, and a fold appends the lists to the base directly. An insertion
// therefore costs one map lookup and one append per distinct term; the directory and the lists'
// memory outlive folds, so a term seen before allocates nothing.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/index/block_bitmap.h"
#include "core/index/postings.h"
#include "core/text/tokenizer.h"

namespace quelvarn {

// The directory's key comparisons: terms hash with term_hash, and a term the tokenizer has
// already hashed is looked up with that hash instead of hashing it again.
struct HashedTerm {
    std::string_view text;
    uint64_t hash;
};
struct TermKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return term_hash(s); }
    size_t operator()(const HashedTerm& t) const { return t.hash; }
};
struct TermKeyEq {
    using is_transparent = void;
    static std::string_view text(std::string_view s) { return s; }
    static std::string_view text(const HashedTerm& t) { return t.text; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        const std::string_view x = text(a), y = text(b);
        return x.size() == y.size() && same_term_bytes(x.data(), y.data(), x.size());
    }
};

class FieldPostingsLog {
public:
    // One cache line each, so that the one prefetch an insertion makes of a term brings in
    // everything the append reads.
    struct alignas(64) Term {
        std::string text;
        std::vector<uint64_t> packed;  // id << 16 | count, ascending ids; empty when not active
        uint64_t noted = UINT64_MAX;   // the publication epoch in which touched() last listed it

        static uint32_t id_of(uint64_t p) { return static_cast<uint32_t>(p >> 16); }
        static uint16_t count_of(uint64_t p) { return static_cast<uint16_t>(p & 0xFFFF); }
    };

    // Appends one document's postings. Each term costs a few dependent memory reads (its
    // directory slot, its entry, the end of its list), so they are started some terms ahead
    // in stages: the slot eight terms ahead, the entry three ahead, the list's end one ahead.
    void add_document(uint32_t id, std::span<const TermCount> terms) {
        constexpr size_t kFar = 8;
        constexpr size_t kNear = 3;
        constexpr uint32_t kUnknown = UINT32_MAX;
        const size_t n = terms.size();
        found_.assign(n, kUnknown);
        const auto key = [&](size_t i) { return HashedTerm{terms[i].term, terms[i].hash}; };
        for (size_t i = 0; i < std::min(kFar, n); ++i) index_.prefetch(key(i));
        for (size_t i = 0; i < n; ++i) {
            if (i + kFar < n) index_.prefetch(key(i + kFar));
            if (i + kNear < n) {
                if (auto it = index_.find(key(i + kNear)); it != index_.end()) {
                    found_[i + kNear] = it->second;
                    __builtin_prefetch(&terms_[it->second]);
                }
            }
            if (i + 1 < n && found_[i + 1] != kUnknown) {
                const std::vector<uint64_t>& next = terms_[found_[i + 1]].packed;
                __builtin_prefetch(next.data() + next.size());
            }
            // Indexes stay valid when a new term grows the directory (only iterators move).
            if (found_[i] != kUnknown) {
                add_at(found_[i], id, terms[i].count);
            } else {
                add(key(i), id, terms[i].count);
            }
        }
    }

    const Term& term(uint32_t idx) const { return terms_[idx]; }
    // Indexes of the terms with postings since the last reset, in order of their first one.
    const std::vector<uint32_t>& active() const { return active_; }
    // Indexes of the terms given postings since the last reset: each once per publication
    // epoch, in the order they were first touched in it.
    const std::vector<uint32_t>& touched() const { return touched_; }
    // Starts a new epoch: terms touched from now on are listed again. Publication calls it
    // (under the index's read lock, which keeps the writer out, hence const and atomic).
    void note_published() const { epoch_.value.fetch_add(1, std::memory_order_relaxed); }
    const Term* find(std::string_view term) const {
        auto it = index_.find(term);
        return it == index_.end() || terms_[it->second].packed.empty() ? nullptr : &terms_[it->second];
    }
    bool empty() const { return active_.empty(); }

    // Forgets every posting (after a fold). The directory and the lists' memory stay for the
    // next delta, which mostly touches the same terms; a list grown past a few thousand
    // postings gives its memory back, and a directory much larger than what deltas touch
    // (a large vocabulary of rare words) is dropped rather than kept for ever.
    void reset() {
        if (terms_.size() > kKeptTermsMin && terms_.size() > 8 * active_.size()) {
            index_ = {};
            terms_ = {};
            active_.clear();
            touched_.clear();
            note_published();
            return;
        }
        for (uint32_t idx : active_) {
            std::vector<uint64_t>& p = terms_[idx].packed;
            if (p.capacity() > kKeptCapacity) {
                std::vector<uint64_t>().swap(p);
            } else {
                p.clear();
            }
        }
        active_.clear();
        touched_.clear();
        note_published();
        if (touched_.capacity() > kKeptTouched) std::vector<uint32_t>().swap(touched_);
    }

private:
    // Appends one posting of a term that may be new to the directory; a term's ids must ascend.
    void add(const HashedTerm& term, uint32_t id, uint16_t count) {
        auto it = index_.find(term);
        if (it == index_.end()) {
            it = index_.emplace(std::string(term.text), static_cast<uint32_t>(terms_.size())).first;
            try {
                terms_.push_back(Term{std::string(term.text), {}});
            } catch (...) {
                index_.erase(it);
                throw;
            }
        }
        add_at(it->second, id, count);
    }

    void add_at(uint32_t idx, uint32_t id, uint16_t count) {
        Term& t = terms_[idx];
        if (t.packed.empty()) active_.push_back(idx);
        t.packed.push_back(static_cast<uint64_t>(id) << 16 | count);
        const uint64_t epoch = epoch_.value.load(std::memory_order_relaxed);
        if (t.noted != epoch) {
            t.noted = epoch;
            touched_.push_back(idx);
        }
    }

    static constexpr size_t kKeptCapacity = 4096;
    static constexpr size_t kKeptTermsMin = size_t{1} << 16;
    static constexpr size_t kKeptTouched = size_t{1} << 22;

    absl::flat_hash_map<std::string, uint32_t, TermKeyHash, TermKeyEq> index_;
    std::vector<Term> terms_;
    std::vector<uint32_t> active_;
    std::vector<uint32_t> touched_;
    std::vector<uint32_t> found_;  // add_document's scratch
    // Movable with the log (a handle's index is built, then moved into place).
    struct Epoch {
        mutable std::atomic<uint64_t> value{0};
        Epoch() = default;
        Epoch(Epoch&& o) noexcept : value(o.value.load(std::memory_order_relaxed)) {}
        Epoch& operator=(Epoch&& o) noexcept {
            value.store(o.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
            return *this;
        }
    };
    Epoch epoch_;
};

struct PostingsLog {
    FieldPostingsLog body;
    FieldPostingsLog title;
    void reset() {
        body.reset();
        title.reset();
    }
};

// Fetches, in stages some terms ahead, what a loop over terms reads of each term's bitmap and
// list: map slots eight terms ahead, the bitmap and list objects six ahead, then the bitmap's
// last block slot, container and values at four, two and one ahead (each stage reads only what
// the one before brought in). The entries are cold and a chain of loads deep; this way their
// waits overlap instead of adding up. `text(j)` is the loop's j-th term. Bitmaps seen ahead stay
// valid while the loop changes the current term's value (only that one is ever replaced).
template <class Text>
class StagedTermFetch {
public:
    StagedTermFetch(const PostingsMap& postings, const TfMap* tf, size_t n, Text text)
        : postings_(postings), tf_(tf), n_(n), text_(std::move(text)), bitmaps_(n, nullptr) {}

    // Call at the top of iteration `i`.
    void before(size_t i) {
        if (i + kSlots < n_) {
            const std::string& ahead = text_(i + kSlots);
            postings_.prefetch(key_view(ahead));
            if (tf_ != nullptr) tf_->prefetch(key_view(ahead));
        }
        if (i + kObjects < n_) {
            const std::string& next = text_(i + kObjects);
            if (auto it = postings_.find(key_view(next)); it != postings_.end() && it->second) {
                bitmaps_[i + kObjects] = it->second.get();
                __builtin_prefetch(it->second.get());
            }
            if (tf_ != nullptr) {
                if (auto it = tf_->find(key_view(next)); it != tf_->end()) __builtin_prefetch(it->second.get());
            }
        }
        if (const Roaring* b = at(i + kBlockSlot)) prefetch_last_slot(*b);
        if (const Roaring* b = at(i + kContainer)) prefetch_last_container(*b);
        if (const Roaring* b = at(i + kValues)) prefetch_last_values(*b);
    }

private:
    static constexpr size_t kSlots = 8, kObjects = 6, kBlockSlot = 4, kContainer = 2, kValues = 1;
    const Roaring* at(size_t j) const { return j < n_ ? bitmaps_[j] : nullptr; }

    const PostingsMap& postings_;
    const TfMap* tf_;
    size_t n_;
    Text text_;
    std::vector<const Roaring*> bitmaps_;
};

// Brings `postings` and `tf`, which show a field's log up to `*from` (an index into its
// touched() list), up to the whole log: what was added since goes into the bitmaps and lists
// of the terms touched, which are copied first when something else shares them (the old
// values stay as they were for their other holders). Sets `*from` to the end.
void publish_postings(const FieldPostingsLog& log, size_t* from, PostingsMap& postings, TfMap& tf, bool with_tf);

// Brings a delta's bitmap and list of one term (absent ones are created; one that something
// else shares is copied first) up to the term's logged postings. A null `list` skips counts.
void catch_up(SharedBitmap& bitmap, SharedTfList* list, const FieldPostingsLog::Term& term);

// Reusable buffers for append_logged.
struct LoggedScratch {
    std::vector<uint32_t> ids;
    std::vector<uint16_t> counts;
};

// Appends a term's logged postings to a base bitmap and list (absent ones are created).
void append_logged(SharedBitmap& bitmap, SharedTfList* list, const FieldPostingsLog::Term& term,
                   LoggedScratch& scratch);

}  // namespace quelvarn
