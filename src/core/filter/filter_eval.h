// Evaluation of a validated filter (filter.h) against one index holder: the writer's
// CoreIndex, a published Base or Delta, or a ReadView that combines a Base and its Delta.
// The answer is a bitmap of live internal ids, computed from the metadata indexes alone (no
// stored metadata is read).
//
// One algorithm serves all holders; they differ only in where their members live and in how
// an "id" equality confirms a hash hit, which filter_eval.cpp hides behind small accessor
// structs. Evaluation never fails: constructs that validation would refuse give empty sets.
//
// Concurrency: on a CoreIndex the caller holds the index read lock for the whole call; Base,
// Delta and ReadView are immutable once published and need no lock.
#pragma once

#include <optional>
#include <string_view>

#include <roaring/roaring.hh>

#include "core/index/core_index.h"
#include "core/json/json_value.h"
#include "core/mvcc/snapshot.h"

namespace quelvarn {

// Documents of the holder that match `filter`: a subset of `candidates` (when given) and of
// the holder's live set. For a ReadView the live set is (base | delta) - delta.deleted.
Roaring evaluate_filter(const CoreIndex& core, const JsonValue& filter, const Roaring* candidates = nullptr);
// `names`: the store-wide field names of the snapshot the base belongs to (its delta's), so
// that a field first seen after the fold is known to base documents too.
Roaring evaluate_filter(const Base& base, const JsonValue& filter, const Roaring* candidates = nullptr,
                        const FieldNameSet* names = nullptr);
Roaring evaluate_filter(const Delta& delta, const JsonValue& filter, const Roaring* candidates = nullptr);
Roaring evaluate_filter(const ReadView& view, const JsonValue& filter, const Roaring* candidates = nullptr);

// Whether a filter should run only over what cheaper clauses left (negations, null and
// existence tests, numeric equalities, disjunctions). Depends on the filter alone.
bool is_expensive_filter(const JsonValue& filter);

// The building blocks, exposed for the search engines and for tests. Each answer is a subset
// of `candidates`.

// Documents among `candidates` whose field satisfies one condition (a bare value or an
// operator object).
Roaring evaluate_field_condition(const CoreIndex& core, std::string_view field, const JsonValue& condition,
                                 const Roaring& candidates);
Roaring evaluate_field_condition(const Base& base, std::string_view field, const JsonValue& condition,
                                 const Roaring& candidates);
Roaring evaluate_field_condition(const Delta& delta, std::string_view field, const JsonValue& condition,
                                 const Roaring& candidates);

// Exact-key equality for a string, boolean or (on "id"/"_id") number; "id" and "_id" go
// through the external-id map instead of the metadata indexes.
Roaring get_bitmap_str_eq(const CoreIndex& core, std::string_view field, const JsonValue& value,
                          const Roaring& candidates);
Roaring get_bitmap_str_eq(const Base& base, std::string_view field, const JsonValue& value, const Roaring& candidates);
Roaring get_bitmap_str_eq(const Delta& delta, std::string_view field, const JsonValue& value,
                          const Roaring& candidates);

// Equality with an integer of magnitude 2^53 or more, answered from its exact key. nullopt
// when the number is not such an integer (or the store predates exact keys); an answer, even
// an empty one, is final.
std::optional<Roaring> exact_int_equal(const CoreIndex& core, std::string_view field, std::string_view number_text,
                                       const Roaring& candidates);
std::optional<Roaring> exact_int_equal(const Base& base, std::string_view field, std::string_view number_text,
                                       const Roaring& candidates);
std::optional<Roaring> exact_int_equal(const Delta& delta, std::string_view field, std::string_view number_text,
                                       const Roaring& candidates);

// "$eq", "$ne", "$gt", "$gte", "$lt" or "$lte" against a double. Equality also matches array
// members with the same decimal key; range operators see scalars only. A value that is not
// finite equals nothing (so "$ne" keeps every candidate) and bounds nothing.
Roaring evaluate_numeric_op(const CoreIndex& core, std::string_view field, std::string_view op, double x,
                            const Roaring& candidates);
Roaring evaluate_numeric_op(const Base& base, std::string_view field, std::string_view op, double x,
                            const Roaring& candidates);
Roaring evaluate_numeric_op(const Delta& delta, std::string_view field, std::string_view op, double x,
                            const Roaring& candidates);

}  // namespace quelvarn
