// The writer's postings since the last fold, in the cheapest form to append to.
//
// Per field, a directory of every term seen gives each term one packed list of (id, count)
// pairs in ascending id order. An insertion therefore costs one map lookup and one append per
// distinct term; the directory and the lists' memory outlive folds, so a term seen before
// allocates nothing. A fold appends the lists to the base directly. A field's terms are split
// by hash between two parts with their own directories and locks (FieldPostingsLog), which a
// fold appends on two threads.
//
// Published snapshots share the log itself rather than a copy of it: a published delta
// records how many ids it covers, and since ids only grow, what it shows of each term is a
// prefix of the term's list that later appends never change. Readers build the bitmaps and
// lists of the few terms a query names from that prefix (`read`), so publication touches no
// term at all. Appends and lookups meet under each log part's reader-writer lock, held by the
// writer for one document's postings in that part and by a reader for one term's prefix; the
// log is only emptied for reuse once no reader can reach it any more (see fold_reset).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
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

// A log's directory: each term's hash tag and the index of its entry, eight to a cache line,
// so a probe usually reads one line (16-32 bytes a term at its load, about half what a general
// map with the term's text took), and no text: a candidate found by its tag is confirmed
// against the text in the entry, which the caller reads anyway. Linear probing, at most half
// full.
class TermDirectory {
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // Where the probe for `hash` starts, to fetch ahead (null while the table is empty).
    const void* probe_start(uint64_t hash) const { return slots_.empty() ? nullptr : &slots_[home(tag_of(hash))]; }
    // The first entry stored under `hash`'s tag: the entry of the term hashed, unless two
    // terms share the tag (confirm against the entry's text), or kNone.
    uint32_t candidate(uint64_t hash) const {
        return find(hash, [](uint32_t) { return true; });
    }
    // The entry stored under `hash` for which `is_it(idx)` holds, or kNone.
    template <class IsIt>
    uint32_t find(uint64_t hash, IsIt&& is_it) const {
        if (slots_.empty()) return kNone;
        const uint32_t tag = tag_of(hash);
        for (size_t at = home(tag);; at = (at + 1) & mask_) {
            const Slot& slot = slots_[at];
            if (slot.tag == 0) return kNone;
            if (slot.tag == tag && is_it(slot.idx)) return slot.idx;
        }
    }
    // Enters `idx` under `hash` (a term not entered yet). Running out of memory leaves the
    // table as it was.
    void insert(uint64_t hash, uint32_t idx) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        place(slots_, mask_, Slot{tag_of(hash), idx});
        ++used_;
    }
    void clear() {
        slots_ = {};
        mask_ = 0;
        used_ = 0;
    }

private:
    struct Slot {
        uint32_t tag = 0;  // 0: empty
        uint32_t idx = 0;
    };
    // The hash's high half, never 0; its bits above the lowest place it.
    static uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 32) | 1u; }
    size_t home(uint32_t tag) const { return (tag >> 1) & mask_; }
    static void place(std::vector<Slot>& slots, size_t mask, Slot s) {
        size_t at = (s.tag >> 1) & mask;
        while (slots[at].tag != 0) at = (at + 1) & mask;
        slots[at] = s;
    }
    void grow() {
        const size_t capacity = slots_.empty() ? 64 : 2 * slots_.size();
        if (capacity > (size_t{1} << 31)) throw std::length_error("the postings log's directory is full");
        std::vector<Slot> grown(capacity);
        for (const Slot& s : slots_) {
            if (s.tag != 0) place(grown, capacity - 1, s);
        }
        slots_ = std::move(grown);
        mask_ = capacity - 1;
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t used_ = 0;
};

// The texts of terms too long to live in their entry. Blocks never move, so the views handed
// out stay valid until `clear`.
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

// One part of a field's log: the terms whose hash puts them here (FieldPostingsLog::part_of).
class PostingsLogPart {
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
        // Most terms are short: their bytes are kept here, so that confirming a directory
        // candidate reads nothing but the entry; a longer one points into the log's TermTexts.
        static constexpr size_t kNearText = 12;
        std::string_view text() const {
            if (size <= kNearText) return {text_, size};
            const char* far;
            std::memcpy(&far, text_, sizeof far);
            return {far, size};
        }
        void set_text(std::string_view near_text_or_stored) {
            size = static_cast<uint32_t>(near_text_or_stored.size());
            if (size <= kNearText) {
                if (size != 0) std::memcpy(text_, near_text_or_stored.data(), size);
            } else {
                const char* far = near_text_or_stored.data();
                std::memcpy(text_, &far, sizeof far);
            }
        }
        char text_[kNearText]{};  // the bytes, or a pointer to them
        uint32_t size = 0;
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
        constexpr uint32_t kUnknown = TermDirectory::kNone;
        const size_t n = terms.size();
        std::unique_lock<std::shared_mutex> lk(mu_);
        found_.assign(n, kUnknown);
        for (size_t i = 0; i < std::min(kFar, n); ++i) __builtin_prefetch(index_.probe_start(terms[i].hash));
        for (size_t i = 0; i < n; ++i) {
            if (i + kFar < n) __builtin_prefetch(index_.probe_start(terms[i + kFar].hash));
            if (i + kNear < n) {
                // Unconfirmed until its entry is read (below, when the entry has arrived).
                if (const uint32_t idx = index_.candidate(terms[i + kNear].hash); idx != kUnknown) {
                    found_[i + kNear] = idx;
                    __builtin_prefetch(&terms_[idx]);
                }
            }
            if (i + 1 < n && found_[i + 1] != kUnknown) {
                const Packed& next = terms_[found_[i + 1]].packed;
                __builtin_prefetch(next.data() + next.size());
            }
            if (found_[i] != kUnknown && is_term(found_[i], terms[i].term)) {
                add_at(found_[i], id, terms[i].count);
            } else {
                add(HashedTerm{terms[i].term, terms[i].hash}, id, terms[i].count);
            }
        }
    }

    // The writer's reads (no lock: only the writer changes the log).
    const Term& term(uint32_t idx) const { return terms_[idx]; }
    Term& term(uint32_t idx) { return terms_[idx]; }
    // Indexes of the terms with postings since the last reset, in order of their first one.
    const std::vector<uint32_t>& active() const { return active_; }
    const Term* find(std::string_view term, uint64_t hash) const {
        const uint32_t idx = lookup(term, hash);
        return idx == TermDirectory::kNone || terms_[idx].packed.empty() ? nullptr : &terms_[idx];
    }
    bool empty() const { return active_.empty(); }

    // Readers on any thread: gives `bitmap` (and `list`, unless null) the term's postings of
    // ids below `end`. False, leaving both untouched, when there are none.
    bool read(std::string_view term, uint64_t hash, uint32_t end, SharedBitmap& bitmap, TfList* list) const;
    // Readers on any thread: calls `f(term)` for every term with postings below `end`.
    template <class F>
    void for_each_term(uint32_t end, F&& f) const {
        std::shared_lock<std::shared_mutex> lk(mu_);
        // In directory order, which reads the terms' memory front to back.
        for (const Term& t : terms_) {
            if (!t.packed.empty() && t.first < end) f(t.text());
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
    // than kept for ever. `terms_emptied`: a fold already emptied every active term
    // (empty_term), while it had the term's entry at hand, sparing a pass over cold entries.
    void reset(bool terms_emptied = false) {
        std::unique_lock<std::shared_mutex> lk(mu_);
        if (terms_.size() > kKeptTermsMin && terms_.size() > 8 * active_.size()) {
            index_.clear();
            terms_ = {};
            texts_.clear();
            active_.clear();
            base_key_ = {};
            return;
        }
        if (!terms_emptied) {
            for (uint32_t idx : active_) empty_term(idx);
        }
        active_.clear();
    }

    // Forgets term `idx`'s postings, leaving it in active() until reset. The writer's, on a log
    // no published delta can read any more (readers take no lock here); terms apart may be
    // emptied on different threads.
    void empty_term(uint32_t idx) {
        Packed& p = terms_[idx].packed;
        if (p.capacity() > kKeptCapacity) {
            Packed().swap(p);
        } else {
            p.resize(0);  // not clear(): the inlined vector's clear() frees its memory
        }
    }

private:
    bool is_term(uint32_t idx, std::string_view text) const {
        const std::string_view t = terms_[idx].text();
        return t.size() == text.size() && same_term_bytes(t.data(), text.data(), t.size());
    }
    uint32_t lookup(std::string_view text, uint64_t hash) const {
        return index_.find(hash, [&](uint32_t idx) { return is_term(idx, text); });
    }

    // Appends one posting of a term that may be new to the directory; a term's ids must ascend.
    void add(const HashedTerm& term, uint32_t id, uint16_t count) {
        uint32_t idx = lookup(term.text, term.hash);
        if (idx == TermDirectory::kNone) {
            // A failure below leaves at most some unused bytes among the texts: the directory
            // learns of the entry only once room for it is reserved, and never points past it.
            if (terms_.size() >= UINT32_MAX - 1) throw std::length_error("the postings log holds too many terms");
            if (terms_.size() == terms_.capacity()) terms_.reserve(std::max<size_t>(64, 2 * terms_.size()));
            Term fresh;
            fresh.set_text(term.text.size() <= Term::kNearText ? term.text : texts_.store(term.text));
            idx = static_cast<uint32_t>(terms_.size());
            index_.insert(term.hash, idx);
            terms_.push_back(std::move(fresh));  // cannot fail: room was reserved
        }
        add_at(idx, id, count);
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
    static constexpr size_t kKeptTermsMin = size_t{1} << 15;  // per part: 65536 a field

    TermDirectory index_;
    std::vector<Term> terms_;
    TermTexts texts_;
    std::vector<uint32_t> active_;
    std::vector<uint32_t> found_;  // add_document's scratch
    BaseKey base_key_{};
    uint32_t base_generation_ = 1;  // entries start at 0: no memo
    mutable std::shared_mutex mu_;
};

// A field's log, in two parts that split its terms by hash: each part has its own directory,
// entries and lock, so a fold appends the parts on two threads, each walking only its own
// part's entries (splitting one directory's terms between two threads instead made the fold
// some 30% slower). Readers find a term in its part. (Logging the two parts of the same
// documents on two threads was tried too: both threads then wait on memory at once, and a
// batch gained nothing.)
class FieldPostingsLog {
public:
    using Term = PostingsLogPart::Term;
    using BaseEntry = PostingsLogPart::BaseEntry;
    using BaseKey = PostingsLogPart::BaseKey;
    static constexpr size_t kParts = 2;
    static size_t part_of(uint64_t hash) { return hash & 1; }

    PostingsLogPart& part(size_t p) { return parts_[p]; }
    const PostingsLogPart& part(size_t p) const { return parts_[p]; }

    // Appends one document's postings, each to its term's part. The writer's alone (its
    // scratch is unlocked).
    void add_document(uint32_t id, std::span<const TermCount> terms) {
        for (std::vector<TermCount>& mine : split_) mine.clear();
        for (const TermCount& t : terms) split_[part_of(t.hash)].push_back(t);
        for (size_t p = 0; p < kParts; ++p) {
            if (!split_[p].empty()) parts_[p].add_document(id, split_[p]);
        }
    }

    const Term* find(std::string_view term) const {
        const uint64_t hash = term_hash(term);
        return parts_[part_of(hash)].find(term, hash);
    }
    // Terms with postings since the last reset, over the parts.
    size_t active_count() const {
        size_t n = 0;
        for (const PostingsLogPart& part : parts_) n += part.active().size();
        return n;
    }
    bool empty() const {
        for (const PostingsLogPart& part : parts_) {
            if (!part.empty()) return false;
        }
        return true;
    }
    // Readers on any thread (see PostingsLogPart::read).
    bool read(std::string_view term, uint32_t end, SharedBitmap& bitmap, TfList* list) const {
        const uint64_t hash = term_hash(term);
        return parts_[part_of(hash)].read(term, hash, end, bitmap, list);
    }
    template <class F>
    void for_each_term(uint32_t end, F&& f) const {
        for (const PostingsLogPart& part : parts_) part.for_each_term(end, f);
    }
    void drop_from(uint32_t id) {
        for (PostingsLogPart& part : parts_) part.drop_from(id);
    }
    void reset(bool terms_emptied = false) {
        for (PostingsLogPart& part : parts_) part.reset(terms_emptied);
    }

private:
    std::array<PostingsLogPart, kParts> parts_;
    std::array<std::vector<TermCount>, kParts> split_;  // add_document's scratch
};

// The log of both fields. Shared (never copied) between the writer and published deltas.
struct PostingsLog {
    FieldPostingsLog body;
    FieldPostingsLog title;
    void reset(bool terms_emptied = false) {
        body.reset(terms_emptied);
        title.reset(terms_emptied);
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
            const PostingsLogPart::Term& t = term_(i + kSlots);
            __builtin_prefetch(t.packed.data());
            __builtin_prefetch(t.base.bitmap);
            if (t.base.list != nullptr) __builtin_prefetch(t.base.list);
        }
        if (i + kObjects < n_) {
            Ahead& a = ahead_[i + kObjects];
            const PostingsLogPart::BaseEntry& e = term_(i + kObjects).base;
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
void append_logged(SharedBitmap& bitmap, TfList* list, const PostingsLogPart::Term& term,
                   LoggedScratch& scratch);

}  // namespace quelvarn
