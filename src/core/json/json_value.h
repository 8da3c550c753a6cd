// The JSON value type of the core: what metadata, filters and vacuum journals are parsed
// into, and what aggregation output is written from.
//
// Numbers keep their exact text. A metadata integer such as 9007199254740993 is not a double
// (the nearest double is ...992), and filters must be able to tell the two apart, so a number
// is converted only where a caller asks for a double or an integer. Objects are held sorted by
// key in byte order with one member per key (the later duplicate wins): every consumer visits
// members in that order, and lookups can then binary-search.
//
// Parsing is done by simdjson's On-Demand API behind a recursive builder of our own that
// enforces a nesting limit, so hostile input gets an error instead of a deep stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/util/error.h"

namespace quelvarn {

// Arrays and objects nested deeper than this are refused as invalid JSON. Every recursive
// walk over a parsed value (writing, comparing, destroying) is bounded by it too.
inline constexpr int kJsonMaxDepth = 512;

class JsonValue {
public:
    // In the order the filter messages and the sort order name the types.
    enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

    using Array = std::vector<JsonValue>;
    using Member = std::pair<std::string, JsonValue>;
    // Ascending byte order of keys, no key twice. Built only through object() or the parser.
    using Object = std::vector<Member>;

    JsonValue() = default;  // null

    static JsonValue null() { return JsonValue(); }
    static JsonValue boolean(bool b);
    // `text` is taken as the number's JSON text; it is not checked here. Texts that do not read
    // as numbers simply have no double and no integer.
    static JsonValue number(std::string text);
    static JsonValue string(std::string s);
    static JsonValue array(Array elements);
    // Sorts the members by key; of several members with one key the last one is kept.
    static JsonValue object(Object members);

    Type type() const { return static_cast<Type>(v_.index()); }
    bool is_null() const { return type() == Type::Null; }
    bool is_bool() const { return type() == Type::Bool; }
    bool is_number() const { return type() == Type::Number; }
    bool is_string() const { return type() == Type::String; }
    bool is_array() const { return type() == Type::Array; }
    bool is_object() const { return type() == Type::Object; }

    // Accessors require the matching type (std::get throws otherwise).
    bool as_bool() const { return std::get<bool>(v_); }
    const std::string& number_text() const { return std::get<NumberText>(v_).text; }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    // An object's members in ascending key order (the same as as_object()).
    const Object& members() const { return as_object(); }

    // Member of an object by key, or nullptr (also for non-objects).
    const JsonValue* find(std::string_view key) const;

    // Numbers only (nullopt for every other type), see json_number_to_double and friends.
    std::optional<double> to_double() const;
    std::optional<double> as_double() const;
    std::optional<__int128> as_integer() const;

    // Structural equality; numbers compare by text, so 1 and 1.0 differ.
    bool operator==(const JsonValue& other) const;

private:
    // A distinct alternative so that a number's text is never mistaken for a string.
    struct NumberText {
        std::string text;
    };
    std::variant<std::monostate, bool, NumberText, std::string, Array, Object> v_;
};

// A number text read as the nearest double, the way IEEE round-to-nearest reads a decimal:
// overflow gives ±infinity and underflow gives ±0 or a subnormal. nullopt only when the text is
// not a decimal number at all (optional sign, digits with an optional fraction, optional
// exponent), which never happens for numbers the parser produced.
std::optional<double> json_number_to_double(std::string_view text);

// The same, but nullopt also when the double is not finite ("1e400"): what indexes and range
// comparisons need, since they cannot place an infinity.
std::optional<double> json_number_as_double(std::string_view text);

// The integer a number text stands for: the text as a signed 64-bit integer if it is one;
// else as an unsigned 64-bit integer (digits with an optional '+'); else its double, when that
// is finite, integral and below 1e38 in magnitude. Otherwise the number has no integer.
std::optional<__int128> json_number_integer(std::string_view text);

// Decimal text of a 128-bit integer (minus sign for negatives).
std::string int128_to_string(__int128 n);

// Parses one JSON text (a single value of any type, surrounded by optional whitespace).
// Errors are ValueErrors whose message describes the fault and ends "at line L column C"
// (both 1-based; columns count characters), ready to be embedded in a caller's message.
// The type as messages name it: "null", "a boolean", "a number", "a string", "an array",
// "an object".
const char* json_type_name(JsonValue::Type t);

Result<JsonValue> parse_json(std::string_view text);

// As parse_json, but a value other than an object is an error too.
Result<JsonValue> parse_json_object(std::string_view text);

// Appends the compact JSON text of `v`: no whitespace, object members in their (sorted)
// order, numbers as their stored text, strings with '"', '\\' and control characters escaped
// and everything else, non-ASCII included, copied as is.
void write_json(const JsonValue& v, std::string& out);

// write_json into a new string.
std::string to_json(const JsonValue& v);

}  // namespace quelvarn
