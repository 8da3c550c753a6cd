// Parsing rules of the environment readers. They are deliberately strict: a value that is
// not exactly a number (trailing letters, a sign on an unsigned, an exponent in an integer)
// falls back to the default instead of being half-read.
#include "core/util/env.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <clocale>
#include <cstdlib>
#include <locale.h>

#include "core/util/utf8.h"

namespace quelvarn {

namespace {

// The Unicode White_Space code points; the default branch covers the run U+2000 to U+200A.
bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Text that is not valid UTF-8 counts as unset, so every reader falls back to its default; the
// view points into the environment and is trimmed before any parser sees it.
std::optional<std::string_view> raw_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string_view s(v);
    if (!utf8_valid(s)) return std::nullopt;
    return trim_unicode_space(s);
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
    // Leading: decode forward.
    size_t start = 0;
    // utf8_next moves `next` past one decoded character, so `start` advances only over whole space
    // characters.
    while (start < s.size()) {
        size_t next = start;
        if (!is_unicode_space(utf8_next(s, next))) break;
        start = next;
    }
    // Trailing: step back to the first byte of each trailing character.
    size_t end = s.size();
    while (end > start) {
        // Back over continuation bytes (10xxxxxx) to the lead byte: for a trailing U+3000, encoded
        // E3 80 80, b steps back two bytes to E3; `b > start` keeps the scan inside the text left
        // after leading trimming.
        size_t b = end - 1;
        while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
        size_t probe = b;
        if (!is_unicode_space(utf8_next(s, probe))) break;
        end = b;
    }
    return s.substr(start, end - start);
}

// Only 1, true, yes and on, in any ASCII case, read as true; 0, off or an empty value read as
// false.
bool parse_env_bool(std::string_view raw) {
    return eq_ignore_ascii_case(raw, "1") || eq_ignore_ascii_case(raw, "true") ||
           eq_ignore_ascii_case(raw, "yes") || eq_ignore_ascii_case(raw, "on");
}

std::optional<uint64_t> parse_env_u64(std::string_view raw) {
    if (!raw.empty() && raw[0] == '+') raw.remove_prefix(1);
    // A lone "+" is empty by now and fails here.
    if (raw.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : raw) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Checks before multiplying: with v = 1844674407370955161 a last digit 5 gives UINT64_MAX,
        // while 6 fails because (UINT64_MAX - 6) / 10 is one less than v.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<double> parse_env_f64(std::string_view raw) {
    std::string_view s = raw;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (eq_ignore_ascii_case(s, "inf") || eq_ignore_ascii_case(s, "infinity"))
        return neg ? -HUGE_VAL : HUGE_VAL;
    if (eq_ignore_ascii_case(s, "nan")) return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    // digits [ '.' digits ] [ (e|E) [sign] digits ], with at least one digit in the mantissa.
    size_t i = 0, mant_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++mant_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++mant_digits;
    }
    // "1." and ".5" pass; a lone "." or a bare sign fails.
    if (mant_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    // Leftovers such as "0x10" or "2k" fail, so strtod_l below consumes the whole text.
    if (i != s.size()) return std::nullopt;
    // strtod honours LC_NUMERIC, which a host program may have changed; parse in "C".
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // The copy adds the terminating zero the view lacks; the sign stays in it. An exponent such as
    // 1e999 yields HUGE_VAL, as strtod does on overflow.
    const std::string buf(raw);
    return strtod_l(buf.c_str(), nullptr, c_locale);
}

bool env_bool(const char* name, bool dflt) {
    const auto v = raw_env(name);
    if (!v) return dflt;
    return parse_env_bool(*v);
}

uint64_t env_u64(const char* name, uint64_t dflt) {
    const auto v = raw_env(name);
    if (!v) return dflt;
    return parse_env_u64(*v).value_or(dflt);
}

size_t env_usize(const char* name, size_t dflt) {
    // The assertion makes the cast lossless for any value env_u64 returns.
    static_assert(sizeof(size_t) == 8, "the store assumes a 64-bit machine word");
    return static_cast<size_t>(env_u64(name, dflt));
}

double env_f64(const char* name, double dflt) {
    const auto v = raw_env(name);
    if (!v) return dflt;
    return parse_env_f64(*v).value_or(dflt);
}

std::optional<std::string> env_text(const char* name) {
    const auto v = raw_env(name);
    if (!v) return std::nullopt;
    // Copied, so the result stays valid when the environment changes later.
    return std::string(*v);
}

}  // namespace quelvarn
