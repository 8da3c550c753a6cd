// The writer's postings since the last fold, in the cheapest form to append to.
//
// Per field, a directory of every term seen gives each term one packed list of (id, count)
// pairs in ascending id order, and a log records which term each (document, term) pair went
// to, in insertion order. Readers never
// see this structure: publication turns what changed since it last looked into the bitmaps and
// lists of a published Delta, and a fold appends the lists to the base directly. An insertion
// therefore costs one map lookup and one append per distinct term; the directory and the lists'
// memory outlive folds, so a term seen before allocates nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/index/postings.h"
#include "core/text/tokenizer.h"

namespace quelvarn {

class FieldPostingsLog {
public:
    struct Term {
        std::string text;
        std::vector<uint64_t> packed;  // id << 16 | count, ascending ids; empty when not active

        static uint32_t id_of(uint64_t p) { return static_cast<uint32_t>(p >> 16); }
        static uint16_t count_of(uint64_t p) { return static_cast<uint16_t>(p & 0xFFFF); }
    };

    // Appends one posting; a term's ids must ascend.
    void add(std::string_view term, uint32_t id, uint16_t count) {
        const auto [it, fresh] = index_.try_emplace(key_view(term), static_cast<uint32_t>(terms_.size()));
        if (fresh) {
            try {
                terms_.push_back(Term{std::string(term), {}});
            } catch (...) {
                index_.erase(it);
                throw;
            }
        }
        Term& t = terms_[it->second];
        if (t.packed.empty()) active_.push_back(it->second);
        t.packed.push_back(static_cast<uint64_t>(id) << 16 | count);
        touched_.push_back(it->second);
    }

    // Appends one document's postings. The directory is large and each lookup waits for
    // memory, so entries a few terms ahead are fetched while the current one is appended.
    void add_document(uint32_t id, std::span<const TermCount> terms) {
        constexpr size_t kAhead = 6;
        for (size_t i = 0; i < std::min(kAhead, terms.size()); ++i) index_.prefetch(key_view(terms[i].term));
        for (size_t i = 0; i < terms.size(); ++i) {
            if (i + kAhead < terms.size()) index_.prefetch(key_view(terms[i + kAhead].term));
            add(terms[i].term, id, terms[i].count);
        }
    }

    const Term& term(uint32_t idx) const { return terms_[idx]; }
    // Indexes of the terms with postings since the last reset, in order of their first one.
    const std::vector<uint32_t>& active() const { return active_; }
    // Index of the term of every posting added since the last reset, in the order added.
    const std::vector<uint32_t>& touched() const { return touched_; }
    const Term* find(std::string_view term) const {
        auto it = index_.find(key_view(term));
        return it == index_.end() || terms_[it->second].packed.empty() ? nullptr : &terms_[it->second];
    }
    bool empty() const { return active_.empty(); }

    // Forgets every posting (after a fold). The directory and the lists' memory stay for the
    // next delta, which mostly touches the same terms; a list grown past a few thousand
    // postings gives its memory back.
    void reset() {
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
        if (touched_.capacity() > kKeptTouched) std::vector<uint32_t>().swap(touched_);
    }

private:
    static constexpr size_t kKeptCapacity = 4096;
    static constexpr size_t kKeptTouched = size_t{1} << 22;

    absl::flat_hash_map<std::string, uint32_t> index_;
    std::vector<Term> terms_;
    std::vector<uint32_t> active_;
    std::vector<uint32_t> touched_;
};

struct PostingsLog {
    FieldPostingsLog body;
    FieldPostingsLog title;
    void reset() {
        body.reset();
        title.reset();
    }
};

// Brings `postings` and `tf`, which show a field's log up to `*from` (an index into its
// touched() list), up to the whole log: what was added since goes into the bitmaps and lists
// of the terms touched, which are copied first when something else shares them (the old
// values stay as they were for their other holders). Sets `*from` to the end.
void publish_postings(const FieldPostingsLog& log, size_t* from, PostingsMap& postings, TfMap& tf, bool with_tf);

// Appends a term's logged postings to a base bitmap and list (absent ones are created).
// `ids` is scratch space.
void append_logged(SharedBitmap& bitmap, SharedTfList* list, const FieldPostingsLog::Term& term,
                   std::vector<uint32_t>& ids);

}  // namespace quelvarn
