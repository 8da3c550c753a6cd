// The writer's postings since the last fold, in the cheapest form to append to.
//
// Per field, a directory of every term seen gives each term one packed list of (id, count)
// pairs in ascending id order. An insertion therefore costs one map lookup and one append per
// distinct term; the directory and the lists' memory outlive folds, so a term seen before
// allocates nothing. A fold appends the lists to the base directly.
//
// Published snapshots share the log itself rather than a copy of it: a published delta
// records how many ids it covers, and since ids only grow, what it shows of each term is a
// prefix of the term's list that later appends never change. Readers build the bitmaps and
// lists of the few terms a query names from that prefix (`read`), so publication touches no
// term at all. Appends and lookups meet under the log's own reader-writer lock, held by the
// writer for one document's postings and by a reader for one term's prefix; the log is only
// emptied for reuse once no published delta shares it (see fold_reset).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "core/index/block_bitmap.h"
#include "core/index/postings.h"
#include "core/text/tokenizer.h"

namespace quelvarn {

// A term the tokenizer has already hashed, looked up with that hash instead of hashing it again.
struct HashedTerm {
    std::string_view text;
    uint64_t hash;
};

// One entry of a log's directory: a term and the index of its entry. Most terms are short, so
// their bytes are kept in the directory's slot itself: finding a short term reads the slot and
// nothing else (the term's text elsewhere would be one more cold line for every posting
// logged). A longer term points at its text.
class DirectoryKey {
public:
    static constexpr size_t kNear = 16;
    DirectoryKey(std::string_view stored, uint32_t idx) : size_(static_cast<uint32_t>(stored.size())), idx_(idx) {
        if (stored.size() <= kNear) {
            std::memcpy(near_, stored.data(), stored.size());
        } else {
            far_ = stored.data();  // stays valid: the log's TermTexts never move
        }
    }
    std::string_view text() const { return size_ <= kNear ? std::string_view(near_, size_) : std::string_view(far_, size_); }
    uint32_t idx() const { return idx_; }

private:
    union {
        char near_[kNear];
        const char* far_;
    };
    uint32_t size_;
    uint32_t idx_;
};
static_assert(sizeof(DirectoryKey) == 24);

struct DirectoryHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return term_hash(s); }
    size_t operator()(const HashedTerm& t) const { return t.hash; }
    size_t operator()(const DirectoryKey& k) const { return term_hash(k.text()); }
};
struct DirectoryEq {
    using is_transparent = void;
    static std::string_view text(std::string_view s) { return s; }
    static std::string_view text(const HashedTerm& t) { return t.text; }
    static std::string_view text(const DirectoryKey& k) { return k.text(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        const std::string_view x = text(a), y = text(b);
        return x.size() == y.size() && same_term_bytes(x.data(), y.data(), x.size());
    }
};

// Term texts, stored once for both the directory's keys and its entries. Blocks never move,
// so the views handed out stay valid until `clear`.
class TermTexts {
public:
    std::string_view store(std::string_view s) {
        if (s.size() > room_) {
            const size_t n = std::max(kBlock, s.size());
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(n));
            next_ = blocks_.back().get();
            room_ = n;
        }
        if (!s.empty()) std::memcpy(next_, s.data(), s.size());
        const std::string_view out(next_, s.size());
        next_ += s.size();
        room_ -= s.size();
        return out;
    }
    void clear() {
        blocks_.clear();
        next_ = nullptr;
        room_ = 0;
    }

private:
    static constexpr size_t kBlock = size_t{64} << 10;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    size_t room_ = 0;
};

class FieldPostingsLog {
public:
    // Where a term's entries sit in the base's maps: the fold's memo (see base_generation).
    struct BaseEntry {
        SharedBitmap* bitmap = nullptr;
        TfList* list = nullptr;
    };
    // One cache line each, so that the one prefetch an insertion or a fold makes of a term
    // brings in everything it reads there.
    // Most terms are rare: a list of one posting stays inside the entry.
    using Packed = absl::InlinedVector<uint64_t, 1>;
    struct alignas(64) Term {
        std::string_view text;  // in the log's TermTexts
        Packed packed;          // id << 16 | count, ascending ids; empty when not active
        uint32_t first = 0;     // the id of packed's first entry, when there is one
        // The fold's memo, the writer's alone (readers never look at it): valid while
        // `base_generation` is the log's current one.
        uint32_t base_generation = 0;
        BaseEntry base;

        static uint32_t id_of(uint64_t p) { return static_cast<uint32_t>(p >> 16); }
        static uint16_t count_of(uint64_t p) { return static_cast<uint16_t>(p & 0xFFFF); }
    };
    static_assert(sizeof(Term) == 64);

    // Appends one document's postings. Each term costs a few dependent memory reads (its
    // directory slot, its entry, the end of its list), so they are started some terms ahead
    // in stages: the slot eight terms ahead, the entry three ahead, the list's end one ahead.
    void add_document(uint32_t id, std::span<const TermCount> terms) {
        constexpr size_t kFar = 8;
        constexpr size_t kNear = 3;
        constexpr uint32_t kUnknown = UINT32_MAX;
        const size_t n = terms.size();
        std::unique_lock<std::shared_mutex> lk(mu_);
        found_.assign(n, kUnknown);
        const auto key = [&](size_t i) { return HashedTerm{terms[i].term, terms[i].hash}; };
        for (size_t i = 0; i < std::min(kFar, n); ++i) index_.prefetch(key(i));
        for (size_t i = 0; i < n; ++i) {
            if (i + kFar < n) index_.prefetch(key(i + kFar));
            if (i + kNear < n) {
                if (auto it = index_.find(key(i + kNear)); it != index_.end()) {
                    found_[i + kNear] = it->idx();
                    __builtin_prefetch(&terms_[it->idx()]);
                }
            }
            if (i + 1 < n && found_[i + 1] != kUnknown) {
                const Packed& next = terms_[found_[i + 1]].packed;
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

    // The writer's reads (no lock: only the writer changes the log).
    const Term& term(uint32_t idx) const { return terms_[idx]; }
    Term& term(uint32_t idx) { return terms_[idx]; }
    // Indexes of the terms with postings since the last reset, in order of their first one.
    const std::vector<uint32_t>& active() const { return active_; }
    const Term* find(std::string_view term) const {
        auto it = index_.find(term);
        return it == index_.end() || terms_[it->idx()].packed.empty() ? nullptr : &terms_[it->idx()];
    }
    bool empty() const { return active_.empty(); }

    // Readers on any thread: gives `bitmap` (and `list`, unless null) the term's postings of
    // ids below `end`. False, leaving both untouched, when there are none.
    bool read(std::string_view term, uint32_t end, SharedBitmap& bitmap, TfList* list) const;
    // Readers on any thread: calls `f(term)` for every term with postings below `end`.
    template <class F>
    void for_each_term(uint32_t end, F&& f) const {
        std::shared_lock<std::shared_mutex> lk(mu_);
        // In directory order, which reads the terms' memory front to back.
        for (const Term& t : terms_) {
            if (!t.packed.empty() && t.first < end) f(t.text);
        }
    }

    // The generation of the fold's memos (Term::base) for `key`, the base and the capacities of
    // its maps: a memo holds while the key does, since base maps never lose entries and so
    // move them only when a map grows. A different key starts a new generation, which voids
    // every memo at once.
    using BaseKey = std::array<uint64_t, 3>;
    uint32_t base_generation(const BaseKey& key) {
        if (key != base_key_) {
            base_key_ = key;
            if (++base_generation_ == 0) {
                // Wrapped: an old memo could look current again.
                for (Term& t : terms_) t.base_generation = 0;
                base_generation_ = 1;
            }
        }
        return base_generation_;
    }

    // Forgets the postings of ids `id` and above (a writer that logged ahead of what it stored).
    void drop_from(uint32_t id) {
        std::unique_lock<std::shared_mutex> lk(mu_);
        for (uint32_t idx : active_) {
            Packed& p = terms_[idx].packed;
            while (!p.empty() && Term::id_of(p.back()) >= id) p.pop_back();  // ids ascend
        }
        std::erase_if(active_, [&](uint32_t idx) { return terms_[idx].packed.empty(); });
    }

    // Forgets every posting (after a fold; never while a published delta shares the log). The
    // directory and the lists' memory stay for the next delta, which mostly touches the same
    // terms; a list grown past a few thousand postings gives its memory back, and a directory
    // much larger than what deltas touch (a large vocabulary of rare words) is dropped rather
    // than kept for ever.
    void reset() {
        std::unique_lock<std::shared_mutex> lk(mu_);
        if (terms_.size() > kKeptTermsMin && terms_.size() > 8 * active_.size()) {
            index_ = {};
            terms_ = {};
            texts_.clear();
            active_.clear();
            base_key_ = {};
            return;
        }
        for (uint32_t idx : active_) {
            Packed& p = terms_[idx].packed;
            if (p.capacity() > kKeptCapacity) {
                Packed().swap(p);
            } else {
                p.resize(0);  // not clear(): the inlined vector's clear() frees its memory
            }
        }
        active_.clear();
    }

private:
    // Appends one posting of a term that may be new to the directory; a term's ids must ascend.
    void add(const HashedTerm& term, uint32_t id, uint16_t count) {
        auto it = index_.find(term);
        if (it == index_.end()) {
            // A failure below leaves at most some unused bytes among the texts.
            const std::string_view text = texts_.store(term.text);
            if (terms_.size() == terms_.capacity()) terms_.reserve(std::max<size_t>(64, 2 * terms_.size()));
            it = index_.emplace(text, static_cast<uint32_t>(terms_.size())).first;
            terms_.emplace_back().text = text;  // cannot fail: room was reserved
        }
        add_at(it->idx(), id, count);
    }

    void add_at(uint32_t idx, uint32_t id, uint16_t count) {
        Term& t = terms_[idx];
        if (t.packed.empty()) {
            active_.push_back(idx);
            t.first = id;
        }
        t.packed.push_back(static_cast<uint64_t>(id) << 16 | count);
    }

    static constexpr size_t kKeptCapacity = 4096;
    static constexpr size_t kKeptTermsMin = size_t{1} << 16;

    absl::flat_hash_set<DirectoryKey, DirectoryHash, DirectoryEq> index_;
    std::vector<Term> terms_;
    TermTexts texts_;
    std::vector<uint32_t> active_;
    std::vector<uint32_t> found_;  // add_document's scratch
    BaseKey base_key_{};
    uint32_t base_generation_ = 1;  // entries start at 0: no memo
    mutable std::shared_mutex mu_;
};

// The log of both fields. Shared (never copied) between the writer and published deltas.
struct PostingsLog {
    FieldPostingsLog body;
    FieldPostingsLog title;
    void reset() {
        body.reset();
        title.reset();
    }
    void drop_from(uint32_t id) {
        body.drop_from(id);
        title.drop_from(id);
    }
};

// Bitmaps and lists of some terms of both fields, read from a log for one query.
struct LoggedTerms {
    PostingsMap body, title;
    TfMap body_tf, title_tf;
    // Reads `term` (ids below `end`) unless it was read already; lists only `with_tf`.
    void read(const PostingsLog& log, std::string_view term, uint32_t end, bool with_tf);
};

// Fetches, in stages some terms ahead, what a loop over log terms reads of each term's base
// bitmap and list, for terms whose entries the fold's memo already holds (Term::base). The
// entries are cold and a chain of loads deep; fetched this way their waits overlap instead of
// adding up. Each stage reads only what the one before brought in:
//  10 ahead: the term's log entry (which holds the memo);
//   8 ahead: the map slots the memo points at, the term's logged postings;
//   6 ahead: the view and its control block (which holds the block list);
//   5 ahead: the slot of the list's last chunk (inside the list unless it has several);
//   4 ahead: the view's last block, the list's last chunk;
//   2 ahead: the last block's container, where the list's next count goes;
//   1 ahead: where the container's next value goes.
// `term(j)` is the loop's j-th term. Objects seen ahead stay valid while the loop changes the
// current term's value (only that one is ever replaced).
template <class TermAt>
class StagedTermFetch {
public:
    StagedTermFetch(size_t n, TermAt term) : n_(n), term_(std::move(term)), ahead_(n) {}

    // Call at the top of iteration `i`.
    void before(size_t i) {
        if (i + kLogEntry < n_) {
            __builtin_prefetch(&term_(i + kLogEntry));
        }
        if (i + kSlots < n_) {
            const FieldPostingsLog::Term& t = term_(i + kSlots);
            __builtin_prefetch(t.packed.data());
            __builtin_prefetch(t.base.bitmap);
            if (t.base.list != nullptr) __builtin_prefetch(t.base.list);
        }
        if (i + kObjects < n_) {
            Ahead& a = ahead_[i + kObjects];
            const FieldPostingsLog::BaseEntry& e = term_(i + kObjects).base;
            a.bitmap = e.bitmap;
            a.list = e.list;
            if (a.bitmap != nullptr && !*a.bitmap) a.bitmap = nullptr;
            if (a.list != nullptr && a.list->empty()) a.list = nullptr;
            if (a.bitmap != nullptr) {
                __builtin_prefetch(a.bitmap->get());
                prefetch_view_control(*a.bitmap);
            }
        }
        if (const Ahead* a = at(i + kChunkSlot); a != nullptr && a->list != nullptr) {
            __builtin_prefetch(a->list->last_chunk_slot());
        }
        if (const Ahead* a = at(i + kBlock)) {
            if (a->bitmap != nullptr) prefetch_last_block(*a->bitmap);
            if (a->list != nullptr) __builtin_prefetch(a->list->last_chunk());
        }
        if (const Ahead* a = at(i + kContainer)) {
            if (a->bitmap != nullptr) prefetch_last_container(*a->bitmap);
            if (a->list != nullptr) __builtin_prefetch(a->list->last_chunk_end());
        }
        if (const Ahead* a = at(i + kValues); a != nullptr && a->bitmap != nullptr) prefetch_last_values(*a->bitmap);
    }

private:
    static constexpr size_t kLogEntry = 10, kSlots = 8, kObjects = 6, kChunkSlot = 5, kBlock = 4, kContainer = 2,
                            kValues = 1;
    struct Ahead {
        const SharedBitmap* bitmap = nullptr;
        const TfList* list = nullptr;
    };
    const Ahead* at(size_t j) const { return j < n_ ? &ahead_[j] : nullptr; }

    size_t n_;
    TermAt term_;
    std::vector<Ahead> ahead_;
};

// Reusable buffers for append_logged.
struct LoggedScratch {
    std::vector<uint32_t> ids;
    std::vector<uint16_t> counts;
};

// Appends a term's logged postings to a base bitmap and list (absent ones are created).
void append_logged(SharedBitmap& bitmap, TfList* list, const FieldPostingsLog::Term& term,
                   LoggedScratch& scratch);

}  // namespace quelvarn
