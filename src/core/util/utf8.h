// Small UTF-8 helpers shared by the core: validation and lossy decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelvarn {

// The number of bytes before the first one outside ASCII (all of them when there is none).
size_t ascii_prefix(std::string_view s);
inline bool all_ascii(std::string_view s) { return ascii_prefix(s) == s.size(); }

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool utf8_valid(std::string_view s);

// Copy of `s` in which every maximal ill-formed subsequence is replaced by U+FFFD, the way
// a lenient decoder reads bytes that were never checked (stored records may be damaged).
std::string utf8_lossy(std::string_view s);

// Decode one code point at s[i]; advances i. Ill-formed input yields U+FFFD and advances
// past the maximal ill-formed subpart (at least one byte).
char32_t utf8_next(std::string_view s, size_t& i);

// Append the UTF-8 encoding of `cp` to `out`.
void utf8_append(std::string& out, char32_t cp);

}  // namespace quelvarn
