// Budgeted read-out of matching documents.
#include "core/filter/retrieve.h"

#include "core/filter/bitmap_iter.h"
#include "core/json/result_weight.h"
#include "core/util/saturating.h"

namespace quelvarn {

namespace {

constexpr uint64_t kItemOverhead = 256;  // the tuple and its four string objects

Error over_budget() { return Error::python(PyExc::ValueError, "retrieve result exceeds max_result_bytes"); }

}  // namespace

Result<std::vector<RetrievedItem>> retrieve_items(const CoreIndex& core, const Roaring& matches,
                                                  std::optional<uint64_t> max_result_bytes) {
    std::vector<RetrievedItem> items;
    if (!max_result_bytes) {
        items.reserve(matches.cardinality());
        for_each_doc(matches, [&](uint32_t doc) {
            items.push_back({core.store.get_external_id(doc), core.store.get_document(doc), core.store.get_title(doc),
                             core.store.get_metadata_or_empty_object(doc)});
        });
        return items;
    }

    const uint64_t budget = *max_result_bytes;
    uint64_t total = 0;
    const bool within = for_each_doc_while(matches, [&](uint32_t doc) {
        // From the stored lengths first. Metadata weighs at least 4 bytes per byte, so a
        // record too long for what is left is refused before even the metadata is read.
        const auto [id_len, title_len, meta_len, content_len] = core.store.result_field_lengths(doc, true);
        const uint64_t texts = string_weight(sat_add_u64(sat_add_u64(id_len, content_len), title_len));
        const uint64_t floor = sat_add_u64(sat_add_u64(total, texts), kItemOverhead);
        if (sat_add_u64(floor, string_weight(meta_len)) > budget) return false;
        std::string metadata = core.store.get_metadata_or_empty_object(doc);
        if (sat_add_u64(floor, metadata_memory_weight(metadata)) > budget) return false;

        RetrievedItem item{core.store.get_external_id(doc), core.store.get_document(doc), core.store.get_title(doc),
                           std::move(metadata)};
        // Charge what was read: a record holding invalid UTF-8 reads back longer than stored.
        const uint64_t read = sat_add_u64(sat_add_u64(item.id.size(), item.content.size()), item.title.size());
        total = sat_add_u64(sat_add_u64(total, string_weight(read)),
                            sat_add_u64(metadata_memory_weight(item.metadata), kItemOverhead));
        if (total > budget) return false;
        items.push_back(std::move(item));
        return true;
    });
    if (!within) return over_budget();
    return items;
}

}  // namespace quelvarn
