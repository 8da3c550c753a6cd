// Grouping the documents a filter selected: one representative per distinct value of a
// metadata field, chosen and ordered by a sort field, written out as a compact JSON array of
// small objects taken from the representatives' stored metadata.
//
// Two ways to get there. When the field's values all live in the exact-match index and the
// sort field is numeric for every match, groups come from the value bitmaps and sort values
// from the bit-sliced index, and stored metadata is read only for the representatives. Any
// other shape (numbers or unindexed values in the grouping field, a sort field that is not
// numeric everywhere) reads every match's stored metadata and groups by typed keys. Both give
// the same groups and representatives where the value keys agree with the typed keys.
//
// The caller holds the CoreIndex read lock for the whole call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <roaring/roaring.hh>

#include "core/index/core_index.h"
#include "core/util/error.h"

namespace quelvarn {

enum class AggregateStrategy : uint8_t {
    Auto,            // indexed when the indexes can answer, else stored metadata
    Indexed,         // asking for it where the indexes cannot answer runs Auto instead
    StoredMetadata,  // always read every match's metadata
};

struct AggregateRequest {
    std::string_view group_by_field;
    // "id" and "_id" sort by internal id, i.e. by insertion order.
    std::string_view sort_by_field;
    // Extra members copied from a representative's metadata when it has them.
    std::span<const std::string> output_fields;
    // Greatest sort value first (and the greatest value represents its group).
    bool descending = true;
    std::optional<uint64_t> max_result_bytes;
};

// Indexed when the grouping field has exact-match keys, no match holds a number or an
// unindexable value there, and the sort field is "id"/"_id" or numeric for every match.
AggregateStrategy choose_aggregate_strategy(const CoreIndex& core, const Roaring& matches,
                                            const AggregateRequest& req);

// The JSON array of output objects of the groups among `matches` (live documents). Fails with
// ValueError "aggregate result exceeds max_result_bytes" when the budget is exceeded; nothing
// partial is returned. `strategy` other than Auto is for tests comparing the two paths.
Result<std::string> aggregate_unique(const CoreIndex& core, const Roaring& matches, const AggregateRequest& req,
                                     AggregateStrategy strategy = AggregateStrategy::Auto);

}  // namespace quelvarn
