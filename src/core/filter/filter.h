// The JSON filter language: turning filter text into a validated value, the validation
// rules and their messages, and the total order over JSON values that aggregation sorts by.
//
// Validation runs completely before any index is touched, so a bad filter fails without side
// effects and evaluation (filter_eval.h) never has to report an error.
#pragma once

#include <string_view>

#include "core/json/json_value.h"
#include "core/util/error.h"

namespace quelvarn {

// Parses and validates a filter. Failures are ValueErrors: "Invalid Filter JSON: ..." for
// text that is not JSON (the parser's message names line and column), "Invalid filter: ..."
// for JSON that breaks the grammar.
Result<JsonValue> parse_filter(std::string_view text);

// The first grammar violation of a filter, as a ValueError carrying the bare message (without
// the "Invalid filter: " prefix that parse_filter adds).
Status validate_filter(const JsonValue& filter);

// The first violation in one field's condition, likewise.
Status validate_field_condition(std::string_view field, const JsonValue& condition);

// Total order used to sort aggregation groups: booleans (false first), then numbers (as
// doubles, a text without a finite double counts as 0), then strings (byte order), then null,
// arrays and objects, all tied. Returns -1, 0 or 1.
int json_sort_cmp(const JsonValue& a, const JsonValue& b);

}  // namespace quelvarn
