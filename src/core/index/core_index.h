// The writer's complete in-memory index of one store: the document store (raw records and
// the external-id map) plus the inverted-index members that insertion and deletion maintain.
//
// One CoreIndex lives behind the handle's reader-writer lock; it is mutated only under the
// write lock.
#pragma once

#include <roaring/roaring.hh>

#include "core/index/doc_store.h"

namespace quelvarn {

struct CoreIndex {
    // Raw documents, offsets, ext_to_int and file maps.
    DocStore store;
    // Internal ids inserted and not deleted.
    Roaring valid;
    // Internal ids deleted and not yet vacuumed.
    Roaring deleted;

    static Result<CoreIndex> open(const std::string& dir, bool read_only) {
        QV_ASSIGN_OR_RETURN(DocStore s, DocStore::open(dir, read_only));
        CoreIndex c;
        c.store = std::move(s);
        return c;
    }
};

}  // namespace quelvarn
