// Reading a prefix of the writer's postings log, and its append to base bitmaps at a fold.
#include "core/index/postings_log.h"

#include "core/index/block_bitmap.h"

namespace quelvarn {

using Term = PostingsLogPart::Term;

// Copies the prefix's ids and counts while holding the shared lock, then builds the bitmap and
// list after releasing it, so the writer's appends wait only for the copy; `bitmap` and `list` are
// assigned only on success.
bool PostingsLogPart::read(std::string_view text, uint64_t hash, uint32_t end, SharedBitmap& bitmap,
                           TfList* list) const {
    std::shared_lock<std::shared_mutex> lk(mu_);
    const uint32_t idx = lookup(text, hash);
    if (idx == TermDirectory::kNone) return false;
    const Packed& packed = terms_[idx].packed;
    // Ids ascend, so what `end` shows is a prefix.
    const auto stop = std::partition_point(packed.begin(), packed.end(),
                                           [end](uint64_t p) { return Term::id_of(p) < end; });
    const size_t n = static_cast<size_t>(stop - packed.begin());
    // No postings below `end`, as for a term whose first id is `end` or later: returns false and
    // leaves both outputs untouched.
    if (n == 0) return false;
    std::vector<uint32_t> ids(n);
    for (size_t k = 0; k < n; ++k) ids[k] = Term::id_of(packed[k]);
    std::vector<uint16_t> counts;
    if (list != nullptr) {
        counts.resize(n);
        for (size_t k = 0; k < n; ++k) counts[k] = Term::count_of(packed[k]);
    }
    // Released here: the building below reads only the copies in `ids` and `counts`, so the writer
    // may append meanwhile.
    lk.unlock();
    auto bm = std::make_shared<Roaring>();
    bm->addMany(n, ids.data());
    bitmap = std::move(bm);
    if (list != nullptr) {
        // Built in a local and moved in only when complete, so `*list` never holds a partial list.
        TfList l;
        l.append(counts);
        *list = std::move(l);
    }
    return true;
}

void LoggedTerms::read(const PostingsLog& log, std::string_view term, uint32_t end, bool with_tf) {
    const auto one = [&](const FieldPostingsLog& field, PostingsMap& postings, TfMap& tf) {
        // Checked per field: a term already in this field's map keeps its first result and is not
        // read again.
        if (postings.contains(key_view(term))) return;
        SharedBitmap bitmap;
        TfList list;
        // A field with nothing below `end` adds no entry, so the maps hold only terms with
        // postings.
        if (field.read(term, end, bitmap, with_tf ? &list : nullptr)) {
            postings.emplace(std::string(term), std::move(bitmap));
            if (with_tf) tf.emplace(std::string(term), std::move(list));
        }
    };
    one(log.body, body, body_tf);
    one(log.title, title, title_tf);
}

void append_logged(SharedBitmap& bitmap, TfList* list, const Term& term, LoggedScratch& scratch) {
    std::vector<uint32_t>& ids = scratch.ids;
    ids.clear();
    ids.reserve(term.packed.size());
    for (uint64_t p : term.packed) ids.push_back(Term::id_of(p));
    // When every id shares its high 16 bits, all of them fit in one block: for example, ids 70000
    // and 131071 both give 1.
    if (!bitmap && !ids.empty() && (ids.front() >> 16) == (ids.back() >> 16)) {
        bitmap = make_single_block_view(ids);  // a new term, the usual case of a fold
    } else if (!bitmap || !append_ids_in_place(bitmap, ids)) {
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
        // Counts follow the same order as the ids above, so each appended count lines up with its
        // id's rank.
        for (uint64_t p : term.packed) counts.push_back(Term::count_of(p));
        list->append(counts);  // shares chunks with earlier bases' copies, never writing what they show
    }
}

}  // namespace quelvarn
