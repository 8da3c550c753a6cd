// The byte scan works on 64-byte blocks with SSE2 compares where available, so large payloads
// go at several gigabytes per second whether they hold long strings or many short ones.
// Without SSE2, memchr does the skipping inside strings. Wider code units and the short tail
// of the byte input go through the plain per-unit loop, which is also the model the block
// loop must agree with.
#include "core/json/json_scan.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quelvarn::json {

namespace {

template <class Unit>
uint8_t scan_units(const Unit* p, size_t n, uint8_t state, ScanCounts& c) {
    if (!(state & kScanInString)) state = 0;
    size_t i = 0;
    while (i < n) {
        const Unit u = p[i++];
        if (state == 0) {
            switch (u) {
                case '"': state = kScanInString; break;
                case ',': ++c.commas; break;
                case ':': ++c.colons; break;
                case '[':
                case '{': ++c.openers; break;
                default: break;
            }
        } else if (state == kScanInString) {
            if (u == '"') {
                state = 0;
            } else if (u == '\\') {
                state = kScanInString | kScanEscape;
            }
        } else {
            // Whatever follows an escaping backslash is part of the string, a quote or a
            // second backslash included.
            state = kScanInString;
        }
    }
    return state;
}

}  // namespace

#if defined(__SSE2__)
namespace {

// Bit i of each mask stands for byte i of a 64-byte block.
struct BlockMasks {
    uint64_t quote, backslash, comma, colon, opener;
};

BlockMasks block_masks(const uint8_t* p) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i bracket = _mm_set1_epi8('[');
    const __m128i brace = _mm_set1_epi8('{');
    BlockMasks m{0, 0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        auto bits = [&](__m128i eq) {
            return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(eq))) << (16 * k);
        };
        m.quote |= bits(_mm_cmpeq_epi8(v, quote));
        m.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
        m.comma |= bits(_mm_cmpeq_epi8(v, comma));
        m.colon |= bits(_mm_cmpeq_epi8(v, colon));
        m.opener |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, bracket), _mm_cmpeq_epi8(v, brace)));
    }
    return m;
}

// Bit i of the result is the parity of bits 0..=i of x.
uint64_t prefix_xor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

}  // namespace
#endif

uint8_t scan_structure(const uint8_t* p, size_t n, uint8_t state, ScanCounts& c) {
    if (!(state & kScanInString)) state = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // Whole 64-byte blocks without a byte-by-byte walk: first find the bytes escaped by a
    // backslash (taking every backslash as if it were inside a string), drop escaped quotes,
    // and let the prefix parity of the remaining quotes give the in-string mask. The guess
    // about backslashes is then checked: one outside a string escapes nothing, and such a
    // block (never valid JSON) is walked byte by byte instead. Blocks dense in short strings,
    // the common shape of record data, then cost the same as any other.
    for (; n - i >= 64; i += 64) {
        const BlockMasks m = block_masks(p + i);
        uint64_t escaped = state == (kScanInString | kScanEscape) ? 1 : 0;
        bool escape_out = false;
        for (uint64_t b = m.backslash; b != 0; b &= b - 1) {
            const int at = std::countr_zero(b);
            if ((escaped >> at) & 1) continue;  // an escaped backslash escapes nothing
            if (at == 63) {
                escape_out = true;
            } else {
                escaped |= uint64_t{2} << at;
            }
        }
        const uint64_t inside = prefix_xor(m.quote & ~escaped) ^ (state != 0 ? ~uint64_t{0} : 0);
        if ((m.backslash & ~inside) != 0) {
            state = scan_units(p + i, 64, state, c);
            continue;
        }
        c.commas += static_cast<uint64_t>(std::popcount(m.comma & ~inside));
        c.colons += static_cast<uint64_t>(std::popcount(m.colon & ~inside));
        c.openers += static_cast<uint64_t>(std::popcount(m.opener & ~inside));
        state = (inside >> 63) == 0 ? 0 : (escape_out ? (kScanInString | kScanEscape) : kScanInString);
    }
#else
    // Without vector compares, let the C library's memchr do the skipping inside strings.
    while (i < n) {
        if (state != kScanInString) {
            if (state != 0) {
                ++i;
                state = kScanInString;
                continue;
            }
            const uint8_t* q = static_cast<const uint8_t*>(std::memchr(p + i, '"', n - i));
            const size_t end = q == nullptr ? n : static_cast<size_t>(q - p) + 1;
            state = scan_units(p + i, end - i, 0, c);
            i = end;
            continue;
        }
        const uint8_t* q = static_cast<const uint8_t*>(std::memchr(p + i, '"', n - i));
        const size_t limit = q == nullptr ? n : static_cast<size_t>(q - p);
        const uint8_t* b = static_cast<const uint8_t*>(std::memchr(p + i, '\\', limit - i));
        if (b != nullptr) {
            i = static_cast<size_t>(b - p) + 1;
            state = kScanInString | kScanEscape;
        } else if (q != nullptr) {
            i = limit + 1;
            state = 0;
        } else {
            i = n;
        }
    }
#endif
    return scan_units(p + i, n - i, state, c);
}

uint8_t scan_structure(const uint16_t* p, size_t n, uint8_t state, ScanCounts& c) {
    return scan_units(p, n, state, c);
}

uint8_t scan_structure(const uint32_t* p, size_t n, uint8_t state, ScanCounts& c) {
    return scan_units(p, n, state, c);
}

}  // namespace quelvarn::json
