// The JSON parser: any text parses or fails with a message; a parsed value writes to compact
// text that parses to an equal value and writes to the same text again. Numbers keep their
// text, so the number conversions are run on every number met.
#include "fuzz_common.h"

#include <cmath>
#include <functional>

#include "core/filter/filter.h"
#include "core/json/json_value.h"

using namespace quelvarn;

namespace {

// Walks the parsed tree recursively: the root is depth 0 and each array element or object member
// adds one, so the check bounds how deep the parser let a value nest.
void visit_numbers(const JsonValue& v, int depth) {
    QV_FUZZ_CHECK(depth <= kJsonMaxDepth + 1, "parsed value nests deeper than the limit");
    switch (v.type()) {
        case JsonValue::Type::Number: {
            const auto d = json_number_to_double(v.number_text());
            // Every parsed number must give a double, which may be non-finite; the finite
            // conversion must then succeed exactly when that double is finite.
            QV_FUZZ_CHECK(d.has_value(), "a parsed number has no double");
            const auto finite = json_number_as_double(v.number_text());
            QV_FUZZ_CHECK(finite.has_value() == std::isfinite(*d), "finite conversion disagrees with the double");
            const auto i = json_number_integer(v.number_text());
            // Only the text form is produced, to run the 128-bit formatter on every number that
            // converts to an integer.
            if (i) (void)int128_to_string(*i);
            break;
        }
        case JsonValue::Type::Array:
            for (const JsonValue& e : v.as_array()) visit_numbers(e, depth + 1);
            break;
        case JsonValue::Type::Object: {
            const JsonValue::Object& m = v.as_object();
            for (size_t k = 0; k < m.size(); ++k) {
                // Strictly ascending keys between neighbours also prove that the parser kept no
                // duplicate keys.
                if (k > 0) QV_FUZZ_CHECK(m[k - 1].first < m[k].first, "object members not sorted and unique");
                // Lookup must return the address of the stored member itself, so both the search
                // and the member order are checked.
                QV_FUZZ_CHECK(v.find(m[k].first) == &m[k].second, "member lookup misses a member");
                visit_numbers(m[k].second, depth + 1);
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = qvfuzz::as_text(data, size);
    auto parsed = parse_json(text);
    // Both parsers see the same text; the object parser must succeed exactly when the general
    // parser yields an object.
    auto object = parse_json_object(text);
    QV_FUZZ_CHECK(object.is_ok() == (parsed.is_ok() && parsed.value().is_object()),
                  "object parser disagrees with the parser");
    if (!parsed.is_ok()) {
        QV_FUZZ_CHECK(parsed.error().message().find("at line ") != std::string::npos, "parse error names no position");
        return 0;
    }
    const JsonValue& v = parsed.value();
    visit_numbers(v, 0);
    // Compact output must parse back to an equal value, and writing that value again must give the
    // identical text.
    const std::string once = to_json(v);
    auto again = parse_json(once);
    QV_FUZZ_CHECK(again.is_ok(), "compact output of a parsed value does not parse");
    QV_FUZZ_CHECK(again.value() == v, "JSON round trip changed the value");
    QV_FUZZ_CHECK(to_json(again.value()) == once, "compact output is not stable");
    QV_FUZZ_CHECK(json_sort_cmp(v, v) == 0, "a value does not sort equal to itself");
    return 0;
}
