// Publication of the writer's postings log, and its append to base bitmaps at a fold.
#include "core/index/postings_log.h"

#include <absl/container/flat_hash_set.h>

#include "core/index/block_bitmap.h"

namespace quelvarn {

using Term = FieldPostingsLog::Term;

void catch_up(SharedBitmap& bitmap, SharedTfList* list, const Term& term) {
    // The bitmap holds the term's first `have` postings (one per document).
    const uint64_t have = bitmap ? bitmap->cardinality() : 0;
    Roaring& bm = make_mut(bitmap);
    for (size_t k = have; k < term.packed.size(); ++k) bm.add(Term::id_of(term.packed[k]));
    if (list == nullptr) return;
    TfList& l = make_mut(*list);  // a copy shares the list's full chunks
    for (size_t k = l.size(); k < term.packed.size(); ++k) l.push_back(Term::count_of(term.packed[k]));
}

void publish_postings(const FieldPostingsLog& log, size_t* from, PostingsMap& postings, TfMap& tf, bool with_tf) {
    const std::vector<uint32_t>& touched = log.touched();
    std::vector<uint32_t> todo;
    absl::flat_hash_set<uint32_t> seen;
    for (size_t i = *from; i < touched.size(); ++i) {
        if (seen.insert(touched[i]).second) todo.push_back(touched[i]);
    }
    StagedTermFetch fetch(postings, with_tf ? &tf : nullptr, todo.size(),
                          [&](size_t j) -> const std::string& { return log.term(todo[j]).text; });
    for (size_t i = 0; i < todo.size(); ++i) {
        fetch.before(i);
        const Term& term = log.term(todo[i]);
        catch_up(postings[term.text], with_tf ? &tf[term.text] : nullptr, term);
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
