// UTF-8 validation and lossy decoding with the "maximal subpart" replacement rule: each
// ill-formed prefix of a would-be sequence becomes one U+FFFD, so damaged bytes never
// swallow the well-formed characters that follow them.
#include "core/util/utf8.h"

#include <bit>
#include <cstring>

namespace quelvarn {

namespace {

// Length of the well-formed sequence starting at s[i], or 0 with `bad` set to the number of
// bytes forming the maximal ill-formed subpart.
size_t seq_len(std::string_view s, size_t i, char32_t& cp, size_t& bad) {
    // ASCII bytes are complete one-byte sequences and never fail.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t need;
    // lo and hi bound only the first continuation byte; they are narrowed for the lead bytes whose
    // full range would allow overlongs, surrogates or code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are excluded because every two-byte sequence they start is overlong.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes (80..BF) and the lead bytes C0, C1 and F5..FF start no valid
        // sequence, so each is one ill-formed byte on its own.
        bad = 1;
        return 0;
    }
    // j counts the bytes accepted so far, lead byte included; the loop stops at the first
    // continuation byte out of range or at the end of input.
    size_t j = 1;
    for (; j <= need; ++j) {
        if (i + j >= s.size()) break;
        const auto b = static_cast<unsigned char>(s[i + j]);
        const unsigned char l = (j == 1) ? lo : 0x80;
        const unsigned char h = (j == 1) ? hi : 0xBF;
        if (b < l || b > h) break;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (j == need + 1) return need + 1;
    // The failing byte is not counted, so it starts the next sequence. For E2 82 41, 41 fails at j
    // = 2, so E2 82 becomes one U+FFFD and 41 is then read as 'A'; for E0 80, 80 is below A0 at j
    // = 1, so only E0 is replaced.
    bad = j;
    return 0;
}

}  // namespace

size_t ascii_prefix(std::string_view s) {
    static_assert(std::endian::native == std::endian::little, "the first byte is the word's lowest");
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    // A word at a time: every document's text goes through here.
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        // Each byte's top bit sits at bit 7 of its own lane, so the lowest set bit divided by 8 is
        // the first non-ASCII byte's index in the word; for 41 42 C3 ... that bit is 23, giving i
        // + 2.
        if (const uint64_t high = w & 0x8080808080808080ULL) return i + static_cast<size_t>(std::countr_zero(high) / 8);
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

bool utf8_valid(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            // Skips the whole ASCII run at once; it ends at a non-ASCII byte, which the next
            // iteration hands to seq_len.
            i += ascii_prefix(s.substr(i));
            continue;
        }
        char32_t cp;
        size_t bad = 0;
        const size_t n = seq_len(s, i, cp, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

char32_t utf8_next(std::string_view s, size_t& i) {
    char32_t cp;
    size_t bad = 0;
    const size_t n = seq_len(s, i, cp, bad);
    if (n == 0) {
        i += bad;
        return 0xFFFD;
    }
    i += n;
    return cp;
}

std::string utf8_lossy(std::string_view s) {
    // Well-formed input is copied whole, without the decoding pass.
    if (utf8_valid(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        size_t bad = 0;
        const size_t n = seq_len(s, i, cp, bad);
        if (n == 0) {
            // The UTF-8 encoding of U+FFFD, replacing the whole maximal subpart.
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    return out;
}

void utf8_append(std::string& out, char32_t cp) {
    // The byte count follows the code point's range; for U+00E9, 0xE9 >> 6 = 3 and 0xE9 & 0x3F =
    // 0x29, giving C3 A9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace quelvarn
