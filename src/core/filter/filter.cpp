// The filter grammar's validation, its messages, and json_sort_cmp.
#include "core/filter/filter.h"

#include <string>

namespace quelvarn {

namespace {

// The parser refuses nesting deeper than kJsonMaxDepth, so parsed filters never get near
// this; it only bounds the recursion for values built in code. The slack keeps a filter
// the parser accepted from ever being refused here.
constexpr int kMaxFilterDepth = kJsonMaxDepth + 2;

// Every grammar failure becomes a Python ValueError, and each validator returns the first one it
// meets, following member order within an object.
Status invalid(std::string message) { return Error::python(PyExc::ValueError, std::move(message)); }

// Type names as the messages print them.
const char* type_name(const JsonValue& v) { return json_type_name(v.type()); }

bool starts_with_dollar(std::string_view name) { return !name.empty() && name.front() == '$'; }

// Declared ahead because a "$not" inside an operator object sends validation back into the
// condition checks.
Status validate_condition_at(std::string_view field, const JsonValue& c, int depth);

Status validate_operator(std::string_view field, std::string_view op, const JsonValue& v, int depth) {
    const std::string f(field);
    const std::string o(op);
    // Numbers are accepted because evaluation reads them as a truth value: nonzero means true, so
    // {"$exists": 0} asks for absence.
    if (op == "$exists") {
        if (v.is_null() || v.is_bool() || v.is_number()) return Status::ok();
        return invalid("$exists on field " + f +
                       " requires a boolean (0/1/null are accepted as false/true/false), got " + type_name(v));
    }
    if (op == "$eq" || op == "$ne") {
        // An array is refused here with a hint, since equality never matches a whole array;
        // membership has its own spellings.
        if (v.is_array()) {
            return invalid(o + " on field " + f + " requires a scalar or null, got an array; use " + o +
                           " with a single value or $in/$nin for a set");
        }
        if (v.is_object()) return invalid(o + " on field " + f + " requires a scalar or null, got an object");
        return Status::ok();
    }
    // A single scalar stands for a one-element set, and an empty array is accepted; only nested
    // arrays or objects inside the set are refused.
    if (op == "$in" || op == "$nin") {
        if (v.is_object()) return invalid(o + " requires an array (or a single scalar) on field " + f);
        if (v.is_array()) {
            for (const JsonValue& e : v.as_array()) {
                if (e.is_array() || e.is_object()) return invalid(o + " on field " + f + " takes scalar values");
            }
        }
        return Status::ok();
    }
    if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
        if (v.is_number()) return Status::ok();
        return invalid(o + " on field " + f + " requires a number, got " + type_name(v));
    }
    // One level deeper than the operator itself, the same step the evaluator takes for a nested
    // "$not".
    if (op == "$not") return validate_condition_at(field, v, depth + 1);
    return invalid("unknown operator " + o + " on field " + f);
}

// Scalars are plain equality conditions and always valid; an object is a map of operators that are
// all checked in turn.
Status validate_condition_at(std::string_view field, const JsonValue& c, int depth) {
    if (depth > kMaxFilterDepth) return invalid("filter is nested too deeply");
    switch (c.type()) {
        case JsonValue::Type::Null:
        case JsonValue::Type::Bool:
        case JsonValue::Type::Number:
        case JsonValue::Type::String:
            return Status::ok();
        case JsonValue::Type::Array: {
            const std::string f(field);
            return invalid("array equality on field " + f + " is not supported; use {\"" + f +
                           "\": \"value\"} for membership or $in for a set");
        }
        case JsonValue::Type::Object:
            break;
    }
    // Refused because evaluation would let an empty operator map match every candidate.
    if (c.members().empty()) return invalid("empty operator object on field " + std::string(field));
    for (const auto& [op, v] : c.members()) {
        QV_TRY(validate_operator(field, op, v, depth));
    }
    return Status::ok();
}

Status validate_filter_at(const JsonValue& filter, int depth) {
    if (!filter.is_object()) return invalid("filter must be a JSON object");
    // Checked after the object test, so a non-object is reported as such at any depth.
    if (depth > kMaxFilterDepth) return invalid("filter is nested too deeply");
    for (const auto& [name, v] : filter.members()) {
        if (name == "$and" || name == "$or") {
            if (!v.is_array()) return invalid(name + " requires an array");
            // Array elements count two levels (the array and the object inside it), matching the
            // evaluator's depth steps; an empty array is accepted.
            for (const JsonValue& element : v.as_array()) QV_TRY(validate_filter_at(element, depth + 2));
        } else if (name == "$not") {
            if (!v.is_object()) return invalid("$not requires an object");
            QV_TRY(validate_filter_at(v, depth + 1));
        } else if (starts_with_dollar(name)) {
            // Any other name starting with '$' is refused, so no field whose name starts with '$'
            // can be filtered on; the evaluator skips such names too.
            return invalid("unknown top-level operator " + name);
        } else {
            QV_TRY(validate_condition_at(name, v, depth + 1));
        }
    }
    return Status::ok();
}

// 0 booleans, 1 numbers, 2 strings, 3 everything that sorts as a tie.
int sort_rank(const JsonValue& v) {
    switch (v.type()) {
        case JsonValue::Type::Bool: return 0;
        case JsonValue::Type::Number: return 1;
        case JsonValue::Type::String: return 2;
        default: return 3;
    }
}

template <class T>
int three_way(const T& a, const T& b) {
    // Needs only operator<, so for doubles -0.0 and 0.0 tie.
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// Starts at depth 1, the same depth the evaluator gives a whole filter.
Status validate_filter(const JsonValue& filter) { return validate_filter_at(filter, 1); }

Status validate_field_condition(std::string_view field, const JsonValue& condition) {
    return validate_condition_at(field, condition, 1);
}

Result<JsonValue> parse_filter(std::string_view text) {
    Result<JsonValue> parsed = parse_json(text);
    // Both failures keep the underlying message and add only the prefix that tells syntax errors
    // from grammar errors.
    if (!parsed.is_ok()) return invalid("Invalid Filter JSON: " + parsed.error().message()).take_error();
    Status valid = validate_filter(parsed.value());
    if (!valid.is_ok()) return invalid("Invalid filter: " + valid.error().message()).take_error();
    return parsed;
}

int json_sort_cmp(const JsonValue& a, const JsonValue& b) {
    const int ra = sort_rank(a);
    const int rb = sort_rank(b);
    if (ra != rb) return three_way(ra, rb);
    switch (ra) {
        case 0:
            return three_way(a.as_bool(), b.as_bool());
        case 1: {
            // A number that is not a finite double has no place on the line; it sorts as 0
            // rather than making the order partial.
            const double x = a.as_double().value_or(0.0);
            const double y = b.as_double().value_or(0.0);
            return three_way(x, y);
        }
        case 2:
            // std::string compares bytes as unsigned char, a proper prefix first.
            return three_way(std::string_view(a.as_string()).compare(b.as_string()), 0);
        default:
            return 0;
    }
}

}  // namespace quelvarn
