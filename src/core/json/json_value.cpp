// Parsing (simdjson On-Demand plus our own bounded builder), number conversions and the
// compact writer of JsonValue.
#include "core/json/json_value.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "core/util/utf8.h"

namespace quelvarn {

namespace od = simdjson::ondemand;

// ---------------------------------------------------------------------------------------
// The value type

JsonValue JsonValue::boolean(bool b) {
    JsonValue v;
    v.v_ = b;
    return v;
}

JsonValue JsonValue::number(std::string text) {
    JsonValue v;
    v.v_ = NumberText{std::move(text)};
    return v;
}

JsonValue JsonValue::string(std::string s) {
    JsonValue v;
    v.v_ = std::move(s);
    return v;
}

JsonValue JsonValue::array(Array elements) {
    JsonValue v;
    v.v_ = std::move(elements);
    return v;
}

JsonValue JsonValue::object(Object members) {
    auto out_of_order = [](const Member& a, const Member& b) { return a.first >= b.first; };
    if (std::adjacent_find(members.begin(), members.end(), out_of_order) == members.end()) {
        // Already in key order without duplicates, as most producers write objects.
        JsonValue v;
        v.v_ = std::move(members);
        return v;
    }
    // A stable sort keeps duplicates in text order, so the last of each run is the later one.
    // Objects are usually small (metadata): sorted by insertion there, with no scratch memory.
    const auto before = [](const Member& a, const Member& b) { return a.first < b.first; };
    if (members.size() <= 16) {
        for (size_t i = 1; i < members.size(); ++i) {
            for (size_t j = i; j > 0 && before(members[j], members[j - 1]); --j) std::swap(members[j], members[j - 1]);
        }
    } else {
        std::stable_sort(members.begin(), members.end(), before);
    }
    size_t kept = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        if (kept != i) members[kept] = std::move(members[i]);
        ++kept;
    }
    members.erase(members.begin() + static_cast<ptrdiff_t>(kept), members.end());
    JsonValue v;
    v.v_ = std::move(members);
    return v;
}

const JsonValue* JsonValue::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const Object& members = as_object();
    auto it = std::lower_bound(members.begin(), members.end(), key,
                               [](const Member& m, std::string_view k) { return m.first < k; });
    if (it == members.end() || it->first != key) return nullptr;
    return &it->second;
}

std::optional<double> JsonValue::to_double() const {
    if (!is_number()) return std::nullopt;
    return json_number_to_double(number_text());
}

std::optional<double> JsonValue::as_double() const {
    if (!is_number()) return std::nullopt;
    return json_number_as_double(number_text());
}

std::optional<__int128> JsonValue::as_integer() const {
    if (!is_number()) return std::nullopt;
    return json_number_integer(number_text());
}

bool JsonValue::operator==(const JsonValue& other) const {
    if (type() != other.type()) return false;
    switch (type()) {
        case Type::Null: return true;
        case Type::Bool: return as_bool() == other.as_bool();
        case Type::Number: return number_text() == other.number_text();
        case Type::String: return as_string() == other.as_string();
        case Type::Array: return as_array() == other.as_array();
        case Type::Object: return as_object() == other.as_object();
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Numbers

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Strict JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
// simdjson hands us a number's raw token without checking it (we do not let it convert the
// token, because it refuses magnitudes a double cannot hold, and those are valid JSON).
bool is_json_number(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    if (i < n && s[i] == '-') ++i;
    if (i >= n) return false;
    if (s[i] == '0') {
        ++i;
    } else if (is_digit(s[i])) {
        while (i < n && is_digit(s[i])) ++i;
    } else {
        return false;
    }
    if (i < n && s[i] == '.') {
        ++i;
        if (i >= n || !is_digit(s[i])) return false;
        while (i < n && is_digit(s[i])) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= n || !is_digit(s[i])) return false;
        while (i < n && is_digit(s[i])) ++i;
    }
    return i == n;
}

// The shape of a decimal text, looser than JSON's (a '+' sign, leading zeros, "1." and ".5"
// are accepted) because numbers can also be built by hand. `magnitude` is the decimal exponent
// of the first significant digit, which tells an overflow from an underflow.
struct DecimalShape {
    bool valid = false;
    bool negative = false;
    bool all_zero = true;
    int64_t magnitude = 0;
};

DecimalShape decimal_shape(std::string_view s) {
    DecimalShape d;
    size_t i = 0;
    const size_t n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        d.negative = s[i] == '-';
        ++i;
    }
    size_t digits = 0;
    int64_t int_digits = 0;      // significant digits before the point
    int64_t leading_frac_zeros = 0;
    bool seen_significant = false;
    while (i < n && is_digit(s[i])) {
        if (s[i] != '0') seen_significant = true;
        if (seen_significant) ++int_digits;
        ++digits;
        ++i;
    }
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && is_digit(s[i])) {
            if (!seen_significant) {
                if (s[i] != '0') {
                    seen_significant = true;
                } else {
                    ++leading_frac_zeros;
                }
            }
            ++digits;
            ++i;
        }
    }
    if (digits == 0) return d;
    int64_t exp = 0;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < n && (s[i] == '+' || s[i] == '-')) {
            exp_negative = s[i] == '-';
            ++i;
        }
        if (i >= n || !is_digit(s[i])) return d;
        while (i < n && is_digit(s[i])) {
            // Saturate: any exponent this large already decides overflow or underflow.
            if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
            ++i;
        }
        if (exp_negative) exp = -exp;
    }
    if (i != n) return d;
    d.valid = true;
    d.all_zero = !seen_significant;
    d.magnitude = exp + (int_digits > 0 ? int_digits - 1 : -leading_frac_zeros - 1);
    return d;
}

}  // namespace

std::optional<double> json_number_to_double(std::string_view text) {
    const DecimalShape shape = decimal_shape(text);
    if (!shape.valid) return std::nullopt;
    std::string_view body = text;
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc() && ptr == body.data() + body.size()) return value;
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone when it cannot represent the result; a decimal
        // reader rounding to nearest gives infinity above the range and zero below it.
        const double sign = shape.negative ? -1.0 : 1.0;
        if (shape.all_zero) return sign * 0.0;
        if (shape.magnitude > 0) return sign * std::numeric_limits<double>::infinity();
        return sign * 0.0;
    }
    return std::nullopt;
}

std::optional<double> json_number_as_double(std::string_view text) {
    const std::optional<double> d = json_number_to_double(text);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

std::optional<__int128> json_number_integer(std::string_view text) {
    // Signed, then unsigned 64-bit: exact for every integer text a 64-bit machine word holds,
    // which is the common case and the one a double would round.
    std::string_view body = text;
    if (body.size() >= 2 && body.front() == '+' && is_digit(body[1])) body.remove_prefix(1);
    if (!body.empty()) {
        int64_t i64 = 0;
        const auto r1 = std::from_chars(body.data(), body.data() + body.size(), i64);
        if (r1.ec == std::errc() && r1.ptr == body.data() + body.size()) return static_cast<__int128>(i64);
        if (body.front() != '-') {
            uint64_t u64 = 0;
            const auto r2 = std::from_chars(body.data(), body.data() + body.size(), u64);
            if (r2.ec == std::errc() && r2.ptr == body.data() + body.size()) return static_cast<__int128>(u64);
        }
    }
    // Beyond 64 bits (or written with a fraction or exponent) only the double is left; below
    // 1e38 its integral value fits a signed 128-bit integer with room to spare.
    const std::optional<double> d = json_number_as_double(text);
    if (!d || std::trunc(*d) != *d || std::fabs(*d) >= 1e38) return std::nullopt;
    return static_cast<__int128>(*d);
}

std::string int128_to_string(__int128 n) {
    // Work on the magnitude as unsigned so that the most negative value cannot overflow.
    unsigned __int128 m = n < 0 ? -static_cast<unsigned __int128>(n) : static_cast<unsigned __int128>(n);
    char buf[48];
    char* p = buf + sizeof(buf);
    do {
        *--p = static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    } while (m != 0);
    if (n < 0) *--p = '-';
    return std::string(p, buf + sizeof(buf));
}

// ---------------------------------------------------------------------------------------
// Parsing

namespace {

struct ParseFault {
    std::string what;
    size_t offset;  // byte offset of the fault in the input
};

// "at line L column C" for a byte offset; columns count characters so that a caller can find
// the spot in an editor even in non-ASCII text.
std::string position_text(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    size_t column = 1;
    for (size_t i = line_start; i < offset; ++column) utf8_next(text, i);
    return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe_byte(unsigned char c) {
    if (c >= 0x20 && c < 0x7f) return std::string("unexpected character '") + static_cast<char>(c) + "'";
    static const char* hex = "0123456789abcdef";
    return std::string("unexpected byte 0x") + hex[c >> 4] + hex[c & 0xf];
}

// Offset of the first byte that is not part of well-formed UTF-8, or text.size().
size_t first_invalid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        const char32_t cp = utf8_next(text, i);
        // A genuine U+FFFD is three bytes EF BF BD; anything else decoding to it was ill-formed.
        if (cp == 0xFFFD && text.substr(start, i - start) != "\xEF\xBF\xBD") return start;
    }
    return text.size();
}

// simdjson's first pass reports a few faults without a position. Rescan for it: the first
// raw control character inside a string, or the opening quote of a string never closed.
ParseFault locate_string_fault(std::string_view text, simdjson::error_code code) {
    bool in_string = false;
    bool escaped = false;
    size_t open_quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!in_string) {
            if (c == '"') {
                in_string = true;
                open_quote = i;
            }
            continue;
        }
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            in_string = false;
        } else if (c < 0x20 && code == simdjson::UNESCAPED_CHARS) {
            return {"control character in string (it must be escaped)", i};
        }
    }
    if (in_string) return {"unterminated string", open_quote};
    return {"invalid string", text.size()};
}

class Builder {
public:
    Builder(std::string_view text, od::document& doc) : text_(text), doc_(doc) {}

    // Parses the whole document into `out`; on failure fault() says what and where.
    bool build_document(JsonValue& out) {
        od::json_type t;
        if (doc_.type().get(t) != simdjson::SUCCESS) return fail_structure();
        switch (t) {
            case od::json_type::array:
            case od::json_type::object: {
                od::value root;
                if (doc_.get_value().get(root) != simdjson::SUCCESS) return fail_structure();
                if (!build_value(root, 1, out)) return false;
                // A consumed root leaves the iterator past the last token unless more follow.
                const char* loc = nullptr;
                if (doc_.current_location().get(loc) == simdjson::SUCCESS) {
                    return fail("trailing characters", offset_of(loc));
                }
                return true;
            }
            default:
                return build_root_scalar(t, out);
        }
    }

    const ParseFault& fault() const { return fault_; }

private:
    bool fail(std::string what, size_t offset) {
        fault_ = {std::move(what), offset};
        return false;
    }

    size_t offset_of(const char* p) const {
        return static_cast<size_t>(p - text_.data());
    }

    // simdjson reports structural faults (missing comma, bad key, unexpected end) as one
    // generic error, but leaves its iterator on the offending token, which is the most
    // useful thing to name.
    bool fail_structure() {
        const char* loc = nullptr;
        if (doc_.current_location().get(loc) != simdjson::SUCCESS || offset_of(loc) >= text_.size()) {
            return fail("unexpected end of input", text_.size());
        }
        return fail(describe_byte(static_cast<unsigned char>(*loc)), offset_of(loc));
    }

    // Start of a value's token (raw tokens always point into our input buffer).
    size_t token_offset(od::value& v) { return offset_of(v.raw_json_token().data()); }

    bool number_from_token(std::string_view raw, size_t offset, JsonValue& out) {
        // The raw token runs up to the next token, trailing whitespace included.
        while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
            raw.remove_suffix(1);
        }
        if (!is_json_number(raw)) return fail("invalid number", offset);
        out = JsonValue::number(std::string(raw));
        return true;
    }

    bool build_value(od::value v, int depth, JsonValue& out) {
        od::json_type t;
        if (v.type().get(t) != simdjson::SUCCESS) return fail_structure();
        switch (t) {
            case od::json_type::array: return build_array(v, depth, out);
            case od::json_type::object: return build_object(v, depth, out);
            case od::json_type::number: {
                // Not consumed on purpose: the enclosing iteration skips it.
                const std::string_view raw = v.raw_json_token();
                return number_from_token(raw, offset_of(raw.data()), out);
            }
            case od::json_type::string: {
                const size_t at = token_offset(v);
                std::string_view s;
                if (v.get_string().get(s) != simdjson::SUCCESS) return fail("invalid string escape", at);
                out = JsonValue::string(std::string(s));
                return true;
            }
            case od::json_type::boolean: {
                const size_t at = token_offset(v);
                bool b = false;
                if (v.get_bool().get(b) != simdjson::SUCCESS) return fail("invalid literal", at);
                out = JsonValue::boolean(b);
                return true;
            }
            case od::json_type::null: {
                const size_t at = token_offset(v);
                bool is_null = false;
                if (v.is_null().get(is_null) != simdjson::SUCCESS || !is_null) return fail("invalid literal", at);
                out = JsonValue::null();
                return true;
            }
        }
        return fail_structure();
    }

    bool check_depth(int depth, size_t offset) {
        if (depth <= kJsonMaxDepth) return true;
        return fail("nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels", offset);
    }

    bool build_array(od::value v, int depth, JsonValue& out) {
        if (!check_depth(depth, token_offset(v))) return false;
        od::array arr;
        if (v.get_array().get(arr) != simdjson::SUCCESS) return fail_structure();
        JsonValue::Array elements;
        for (auto element : arr) {
            od::value ev;
            if (std::move(element).get(ev) != simdjson::SUCCESS) return fail_structure();
            JsonValue child;
            if (!build_value(ev, depth + 1, child)) return false;
            elements.push_back(std::move(child));
        }
        out = JsonValue::array(std::move(elements));
        return true;
    }

    bool build_object(od::value v, int depth, JsonValue& out) {
        if (!check_depth(depth, token_offset(v))) return false;
        od::object obj;
        if (v.get_object().get(obj) != simdjson::SUCCESS) return fail_structure();
        JsonValue::Object members;
        members.reserve(8);  // one allocation for the usual metadata object
        for (auto field_result : obj) {
            od::field field;
            if (std::move(field_result).get(field) != simdjson::SUCCESS) return fail_structure();
            // The key's raw form starts just after its opening quote.
            const size_t key_at = offset_of(reinterpret_cast<const char*>(field.key().raw())) - 1;
            std::string_view key;
            if (field.unescaped_key().get(key) != simdjson::SUCCESS) return fail("invalid string escape", key_at);
            // The unescaped key lives in the parser's scratch space; copy it before moving on.
            std::string key_copy(key);
            JsonValue child;
            if (!build_value(field.value(), depth + 1, child)) return false;
            members.emplace_back(std::move(key_copy), std::move(child));
        }
        out = JsonValue::object(std::move(members));
        return true;
    }

    // A document that is a single scalar. simdjson parses root scalars without looking past
    // them, so whatever follows the token is checked here.
    bool build_root_scalar(od::json_type t, JsonValue& out) {
        std::string_view raw;
        if (doc_.raw_json_token().get(raw) != simdjson::SUCCESS) return fail_structure();
        const size_t at = offset_of(raw.data());
        // The raw token already includes the whitespace up to the next token, so anything
        // past it is a second value.
        const size_t end = at + raw.size();
        if (end < text_.size()) return fail("trailing characters", end);
        switch (t) {
            case od::json_type::number:
                if (!number_from_token(raw, at, out)) return false;
                break;
            case od::json_type::string: {
                std::string_view s;
                if (doc_.get_string().get(s) != simdjson::SUCCESS) return fail("invalid string escape", at);
                out = JsonValue::string(std::string(s));
                break;
            }
            case od::json_type::boolean: {
                bool b = false;
                if (doc_.get_bool().get(b) != simdjson::SUCCESS) return fail("invalid literal", at);
                out = JsonValue::boolean(b);
                break;
            }
            case od::json_type::null: {
                bool is_null = false;
                if (doc_.is_null().get(is_null) != simdjson::SUCCESS || !is_null) return fail("invalid literal", at);
                out = JsonValue::null();
                break;
            }
            default:
                return fail_structure();
        }
        return true;
    }

    std::string_view text_;
    od::document& doc_;
    ParseFault fault_;
};

// Parsers keep their buffers between documents, so one per thread saves the allocation on
// every small metadata text; a document larger than this gets a parser of its own so that a
// single huge input does not pin its buffers for the life of the thread.
constexpr size_t kReusedParserLimit = 1 << 20;

Result<JsonValue> parse_padded(std::string_view text, od::parser& parser, std::string& buffer) {
    // On-Demand reads up to SIMDJSON_PADDING bytes past the end of the input.
    buffer.assign(text.data(), text.size());
    buffer.append(simdjson::SIMDJSON_PADDING, '\0');
    const std::string_view input(buffer.data(), text.size());

    auto error_at = [&](const ParseFault& f) {
        return Error::python(PyExc::ValueError, f.what + " " + position_text(input, f.offset));
    };

    od::document doc;
    const simdjson::error_code code = parser.iterate(buffer.data(), text.size(), buffer.size()).get(doc);
    switch (code) {
        case simdjson::SUCCESS: break;
        case simdjson::EMPTY: return error_at({"empty input, expected a value", text.size()});
        case simdjson::UTF8_ERROR: return error_at({"invalid UTF-8", first_invalid_utf8(input)});
        case simdjson::UNESCAPED_CHARS:
        case simdjson::UNCLOSED_STRING: return error_at(locate_string_fault(input, code));
        case simdjson::DEPTH_ERROR:
            return error_at({"nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels", 0});
        case simdjson::CAPACITY: return error_at({"document too large", 0});
        case simdjson::MEMALLOC: return error_at({"out of memory", 0});
        default: return error_at({std::string("invalid JSON (") + simdjson::error_message(code) + ")", 0});
    }
    Builder builder(input, doc);
    JsonValue out;
    if (!builder.build_document(out)) return error_at(builder.fault());
    return out;
}


}  // namespace

Result<JsonValue> parse_json(std::string_view text) {
    if (text.size() > kReusedParserLimit) {
        od::parser parser;
        std::string buffer;
        return parse_padded(text, parser, buffer);
    }
    thread_local od::parser parser;
    thread_local std::string buffer;
    return parse_padded(text, parser, buffer);
}

Result<JsonValue> parse_json_object(std::string_view text) {
    Result<JsonValue> parsed = parse_json(text);
    if (!parsed.is_ok() || parsed.value().is_object()) return parsed;
    // Name the start of the value, the first byte that is not whitespace.
    size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r')) {
        ++start;
    }
    return Error::python(PyExc::ValueError, std::string("expected a JSON object, found ") +
                                                json_type_name(parsed.value().type()) + " " +
                                                position_text(text, start));
}

// ---------------------------------------------------------------------------------------
// Writing

namespace {

void write_string(std::string_view s, std::string& out) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    size_t run = 0;  // start of the pending stretch that needs no escaping
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

}  // namespace

void write_json(const JsonValue& v, std::string& out) {
    switch (v.type()) {
        case JsonValue::Type::Null: out += "null"; return;
        case JsonValue::Type::Bool: out += v.as_bool() ? "true" : "false"; return;
        case JsonValue::Type::Number: out += v.number_text(); return;
        case JsonValue::Type::String: write_string(v.as_string(), out); return;
        case JsonValue::Type::Array: {
            out += '[';
            bool first = true;
            for (const JsonValue& e : v.as_array()) {
                if (!first) out += ',';
                first = false;
                write_json(e, out);
            }
            out += ']';
            return;
        }
        case JsonValue::Type::Object: {
            out += '{';
            bool first = true;
            for (const auto& [key, value] : v.as_object()) {
                if (!first) out += ',';
                first = false;
                write_string(key, out);
                out += ':';
                write_json(value, out);
            }
            out += '}';
            return;
        }
    }
}

std::string to_json(const JsonValue& v) {
    std::string out;
    write_json(v, out);
    return out;
}

const char* json_type_name(JsonValue::Type t) {
    switch (t) {
        case JsonValue::Type::Null: return "null";
        case JsonValue::Type::Bool: return "a boolean";
        case JsonValue::Type::Number: return "a number";
        case JsonValue::Type::String: return "a string";
        case JsonValue::Type::Array: return "an array";
        case JsonValue::Type::Object: return "an object";
    }
    return "a value";
}

}  // namespace quelvarn
