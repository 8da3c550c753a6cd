// Publication of the writer's postings log, and its append to base bitmaps at a fold.
#include "core/index/postings_log.h"

#include <absl/container/flat_hash_set.h>

#include "core/index/block_bitmap.h"

namespace quelvarn {

using Term = FieldPostingsLog::Term;

void publish_postings(const FieldPostingsLog& log, size_t* from, PostingsMap& postings, TfMap& tf, bool with_tf) {
    const std::vector<uint32_t>& touched = log.touched();
    std::vector<uint32_t> todo;
    absl::flat_hash_set<uint32_t> seen;
    for (size_t i = *from; i < touched.size(); ++i) {
        if (seen.insert(touched[i]).second) todo.push_back(touched[i]);
    }
    // As in a fold, each term's values are cold: fetch map slots eight terms ahead, the bitmap
    // and list objects four ahead, the bitmap's last container two and one ahead.
    constexpr size_t kSlots = 8, kObjects = 4, kBlockSlot = 2, kContainer = 1;
    std::vector<const Roaring*> found(todo.size(), nullptr);
    for (size_t i = 0; i < todo.size(); ++i) {
        if (i + kSlots < todo.size()) {
            const std::string& ahead = log.term(todo[i + kSlots]).text;
            postings.prefetch(key_view(ahead));
            if (with_tf) tf.prefetch(key_view(ahead));
        }
        if (i + kObjects < todo.size()) {
            const std::string& next = log.term(todo[i + kObjects]).text;
            if (auto it = postings.find(key_view(next)); it != postings.end() && it->second) {
                found[i + kObjects] = it->second.get();
                __builtin_prefetch(it->second.get());
            }
            if (with_tf) {
                if (auto it = tf.find(key_view(next)); it != tf.end()) __builtin_prefetch(it->second.get());
            }
        }
        if (i + kBlockSlot < todo.size() && found[i + kBlockSlot]) prefetch_last_slot(*found[i + kBlockSlot]);
        if (i + kContainer < todo.size() && found[i + kContainer]) prefetch_last_container(*found[i + kContainer]);

        const Term& term = log.term(todo[i]);
        // The published bitmap holds the term's first `have` postings (one per document). A
        // value shared with an earlier snapshot is copied before it changes.
        SharedBitmap& bitmap = postings[term.text];
        const uint64_t have = bitmap ? bitmap->cardinality() : 0;
        Roaring& bm = make_mut(bitmap);
        for (size_t k = have; k < term.packed.size(); ++k) bm.add(Term::id_of(term.packed[k]));
        if (!with_tf) continue;
        TfList& list = make_mut(tf[term.text]);  // a copy shares the list's full chunks
        for (size_t k = list.size(); k < term.packed.size(); ++k) list.push_back(Term::count_of(term.packed[k]));
    }
    *from = touched.size();
    log.note_published();
}

void append_logged(SharedBitmap& bitmap, SharedTfList* list, const Term& term, LoggedScratch& scratch) {
    std::vector<uint32_t>& ids = scratch.ids;
    ids.clear();
    ids.reserve(term.packed.size());
    for (uint64_t p : term.packed) ids.push_back(Term::id_of(p));
    if (!bitmap || !append_ids_in_place(bitmap, ids)) {
        Roaring tail;
        tail.addMany(ids.size(), ids.data());
        if (!bitmap) {
            bitmap = append_blocks(nullptr, tail, true);
        } else if (!append_blocks_in_place(bitmap, tail, true)) {
            bitmap = append_blocks(bitmap, tail, true);
        }
    }
    if (list != nullptr) {
        std::vector<uint16_t>& counts = scratch.counts;
        counts.clear();
        for (uint64_t p : term.packed) counts.push_back(Term::count_of(p));
        make_mut(*list).append(counts);  // created when absent, copied when shared
    }
}

}  // namespace quelvarn
