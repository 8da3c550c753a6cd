// Tag stripping, the two normalizations, the letter/number scanner and the run-to-term rule.
//
// Most stored text is plain ASCII, so that case never touches ICU: a byte loop lowercases and a
// 256-entry table classifies. Text with any byte >= 0x80 goes through ICU in bounded chunks.
// Nothing here uses a regular-expression engine: "[\p{L}\p{N}]+" and "<[^>]*>" are simple
// enough that hand-written scanners are both faster and easier to reason about.
#include "core/text/tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "absl/strings/string_view.h"
#include "core/util/utf8.h"

namespace quelvarn {

namespace {

// Byte classes for ASCII; bytes >= 0x80 are 0 here and classified per character.
enum : uint8_t { kAlnum = 1, kDigit = 2, kSep = 4 };

constexpr std::array<uint8_t, 256> make_ascii_class() {
    std::array<uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = kAlnum | kDigit;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = kAlnum;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = kAlnum;
    t['-'] = t['.'] = t['/'] = kSep;
    return t;
}
constexpr std::array<uint8_t, 256> kAsciiClass = make_ascii_class();
inline unsigned char ascii_lower(unsigned char b) {
    return static_cast<unsigned char>(b + (static_cast<unsigned char>(b - 'A') < 26u ? 32 : 0));
}

inline bool is_letter_or_number(UChar32 c) {
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Replaces every "<...>" (a '<' up to the next '>', newlines included) by one space. A '<'
// with no '>' after it is left alone, and then so is every later '<'. Returns `text` itself,
// uncopied, when there is nothing to strip. The space matters: "<b>Hello</b>World" must stay
// two words. '<' and '>' never occur inside a multi-byte sequence, so working on bytes is safe
// even for malformed input, and the inserted space keeps bytes on either side from fusing.
std::string_view strip_tags(std::string_view text, std::string& buf) {
    size_t lt = text.find('<');
    if (lt == std::string_view::npos) return text;
    size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) return text;
    buf.clear();
    buf.reserve(text.size());
    size_t pos = 0;
    while (true) {
        buf.append(text.data() + pos, lt - pos);
        buf.push_back(' ');
        pos = gt + 1;
        lt = text.find('<', pos);
        if (lt == std::string_view::npos) break;
        gt = text.find('>', lt + 1);
        if (gt == std::string_view::npos) break;
    }
    buf.append(text.data() + pos, text.size() - pos);
    return buf;
}

void ascii_lower_into(std::string_view text, std::string& out) {
    out.resize(text.size());
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    for (size_t i = 0, n = text.size(); i < n; ++i) dst[i] = ascii_lower(src[i]);
}

const UNormalizer2* nfd_instance() {
    static const UNormalizer2* const nfd = [] {
        UErrorCode st = U_ZERO_ERROR;
        const UNormalizer2* n = unorm2_getNFDInstance(&st);
        return U_SUCCESS(st) ? n : nullptr;
    }();
    return nfd;
}

// Non-ASCII text is normalized a chunk at a time so the UTF-16 buffers stay small. A chunk may
// only end where NFD cannot reach across: before a character that has an NFD boundary before
// it (every ASCII character does, so in practice chunks end before some ASCII byte). Canonical
// reordering never crosses such a point, which makes the chunked result identical to
// normalizing the whole text at once.
constexpr size_t kChunkBytes = 16 * 1024;
constexpr size_t kBoundarySearchBytes = 4 * 1024;

size_t chunk_end(std::string_view text, size_t pos, const UNormalizer2* nfd) {
    const size_t n = text.size();
    if (n - pos <= kChunkBytes) return n;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    size_t i = pos + kChunkBytes;
    const size_t limit = std::min(n, i + kBoundarySearchBytes);
    // Past the window we cut regardless. A window of nothing but continuation bytes is
    // malformed; a maximal ill-formed prefix is at most 3 bytes long, so cutting at `limit`
    // cannot split one.
    size_t fallback = limit;
    while (i < limit) {
        // Never split before a continuation byte: it may belong to the previous character (or
        // to its maximal ill-formed prefix, which must decode as one U+FFFD either way).
        if (U8_IS_TRAIL(s[i])) {
            ++i;
            continue;
        }
        if (fallback == limit) fallback = i;
        if (s[i] < 0x80) return i;
        size_t j = i;
        UChar32 c;
        U8_NEXT_OR_FFFD(s, j, n, c);
        if (nfd == nullptr || unorm2_hasBoundaryBefore(nfd, c)) return i;
        i = j;
    }
    // Thousands of bytes of combining marks in a row: no text does this, and the marks are
    // dropped anyway; cut at a character start so the work stays bounded.
    return fallback;
}

void unicode_normalize_into(std::string_view text, std::string& out) {
    const UNormalizer2* nfd = nfd_instance();
    out.clear();
    out.reserve(text.size() + text.size() / 8 + 16);
    std::vector<UChar> src;
    std::vector<UChar> dec;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = chunk_end(text, pos, nfd);
        const auto len = static_cast<int32_t>(end - pos);
        // UTF-16 never needs more units than UTF-8 has bytes; U+FFFD replaces malformed bytes.
        src.resize(static_cast<size_t>(len) + 1);
        int32_t src_len = 0;
        UErrorCode st = U_ZERO_ERROR;
        u_strFromUTF8WithSub(src.data(), static_cast<int32_t>(src.size()), &src_len,
                             text.data() + pos, len, 0xFFFD, nullptr, &st);
        if (U_FAILURE(st)) src_len = 0;  // cannot happen with this buffer size; never crash

        const UChar* u = src.data();
        int32_t u_len = src_len;
        if (nfd != nullptr) {
            st = U_ZERO_ERROR;
            const int32_t ok = unorm2_spanQuickCheckYes(nfd, src.data(), src_len, &st);
            if (U_SUCCESS(st) && ok < src_len) {
                // Decomposition grows text by a small factor; retry once with the exact size.
                dec.resize(static_cast<size_t>(src_len) * 3 + 16);
                st = U_ZERO_ERROR;
                int32_t dlen = unorm2_normalize(nfd, src.data(), src_len, dec.data(),
                                                static_cast<int32_t>(dec.size()), &st);
                if (st == U_BUFFER_OVERFLOW_ERROR) {
                    dec.resize(static_cast<size_t>(dlen) + 1);
                    st = U_ZERO_ERROR;
                    dlen = unorm2_normalize(nfd, src.data(), src_len, dec.data(),
                                            static_cast<int32_t>(dec.size()), &st);
                }
                if (U_SUCCESS(st)) {
                    u = dec.data();
                    u_len = dlen;
                }
            }
        }

        // Each UTF-16 unit becomes at most 4 bytes (a lowercase mapping may leave the BMP).
        const size_t base = out.size();
        out.resize(base + static_cast<size_t>(u_len) * 4);
        auto* dst = reinterpret_cast<uint8_t*>(out.data());
        size_t o = base;
        int32_t i = 0;
        while (i < u_len) {
            const UChar unit = u[i];
            if (unit < 0x80) {
                dst[o++] = ascii_lower(static_cast<unsigned char>(unit));
                ++i;
                continue;
            }
            UChar32 c;
            U16_NEXT(u, i, u_len, c);
            if (U_GET_GC_MASK(c) & U_GC_M_MASK) continue;
            // The simple lowercase mapping is the full one here. The only character whose full
            // lowercase differs from its simple one, U+0130, has a canonical decomposition
            // (I + U+0307), so it never survives NFD; every other full mapping that differs is
            // language-specific or context-dependent (final sigma), which we do not apply.
            // A unit test checks this against the full mapping for every code point.
            c = u_tolower(c);
            if (U_IS_SURROGATE(c)) c = 0xFFFD;  // a lone surrogate cannot be written as UTF-8
            U8_APPEND_UNSAFE(dst, o, c);
        }
        out.resize(o);
        pos = end;
    }
}

// Normalizes into `out`; returns true when the result is pure ASCII.
bool normalize_into(std::string_view text, std::string& out) {
    if (all_ascii(text)) {
        ascii_lower_into(text, out);
        return true;
    }
    unicode_normalize_into(text, out);
    return false;
}

// Scans normalized text for letter/number matches, groups them into runs and emits terms.
// `kAscii` selects the table-only classifier; the other one decodes UTF-8 and asks ICU about
// non-ASCII characters. The text is always our own normalized std::string, so s[n] is a NUL
// that no loop can step over: the inner loops need no bounds checks.
// `Sink` is called as sink(std::string_view) -> bool (false stops the scan).
template <bool kAscii, class Sink>
class RunScanner {
public:
    RunScanner(const std::string& text, Sink& sink)
        : s_(reinterpret_cast<const uint8_t*>(text.c_str())), n_(text.size()), sink_(sink) {}

    void run() {
        if constexpr (kAscii) build_alnum_mask();
        size_t i = 0;
        while (true) {
            i = next_match(i);
            if (i >= n_) return;
            const size_t run_start = i;
            bool multi = false;
            while (true) {
                i = match_end(i);
                // A match continues the run only when exactly one separator byte sits between
                // it and the previous one: "a..b" and "a - b" are two runs. When s[i] is a
                // separator, i < n and s[i + 1] is at worst the terminating NUL.
                if ((kAsciiClass[s_[i]] & kSep) && is_match_at(i + 1)) {
                    multi = true;
                    ++i;
                    continue;
                }
                break;
            }
            if (!multi) {
                // The common case: a lone word. One-byte matches are noise; the limit is in
                // bytes, so one accented letter or one ideograph is still a term.
                if (i - run_start >= 2 && !emit(run_start, i)) return;
                continue;
            }
            // Only ASCII digits make a run one term (other numbers classify as letters do).
            bool digits = false;
            for (size_t k = run_start; k < i; ++k) digits |= (kAsciiClass[s_[k]] & kDigit) != 0;
            if (!emit_run(run_start, i, digits)) return;
        }
    }

private:
    // ASCII text is not classified byte by byte: a bitmap of its alphanumeric bytes, built 16
    // bytes at a time, lets the scan jump from word to word.

    // The start of the first match at or after i, or n_.
    size_t next_match(size_t i) const {
        if constexpr (kAscii) {
            size_t w = i >> 6;
            uint64_t m = mask_[w] & (~uint64_t{0} << (i & 63));
            while (m == 0) {
                if (++w >= mask_.size()) return n_;
                m = mask_[w];
            }
            return (w << 6) + static_cast<size_t>(std::countr_zero(m));
        } else {
            size_t len;
            while (!(classify(i, len) & kAlnum)) {
                if (i >= n_) return n_;  // the terminating NUL ends the text
                i += len;
            }
            return i;
        }
    }

    // The end of the match starting at i (i < n_); at most n_.
    size_t match_end(size_t i) const {
        if constexpr (kAscii) {
            size_t w = i >> 6;
            uint64_t m = ~mask_[w] & (~uint64_t{0} << (i & 63));
            while (m == 0) m = ~mask_[++w];  // bit n_ is clear, so this stops in the last word
            return (w << 6) + static_cast<size_t>(std::countr_zero(m));
        } else {
            size_t len;
            while (classify(i, len) & kAlnum) i += len;
            return i;
        }
    }

    bool is_match_at(size_t i) const {
        size_t len;
        return (classify(i, len) & kAlnum) != 0;
    }

    // Bit k of the mask is set when byte k is a letter or digit; bit n_ (the NUL) never is.
    void build_alnum_mask() {
        mask_.assign(n_ / 64 + 1, 0);
        size_t i = 0;
#if defined(__SSE2__)
        // Bytes are below 0x80 here, so signed comparisons order them as unsigned ones would;
        // setting bit 0x20 folds 'A'..'Z' onto 'a'..'z' and moves no other byte into that range.
        const __m128i zero_m1 = _mm_set1_epi8('0' - 1), nine_p1 = _mm_set1_epi8('9' + 1);
        const __m128i a_m1 = _mm_set1_epi8('a' - 1), z_p1 = _mm_set1_epi8('z' + 1), fold = _mm_set1_epi8(0x20);
        for (; i + 16 <= n_; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + i));
            const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, zero_m1), _mm_cmplt_epi8(v, nine_p1));
            const __m128i low = _mm_or_si128(v, fold);
            const __m128i alpha = _mm_and_si128(_mm_cmpgt_epi8(low, a_m1), _mm_cmplt_epi8(low, z_p1));
            const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(digit, alpha)));
            mask_[i >> 6] |= uint64_t{bits} << (i & 63);
        }
#endif
        for (; i < n_; ++i) {
            if (kAsciiClass[s_[i]] & kAlnum) mask_[i >> 6] |= uint64_t{1} << (i & 63);
        }
    }

    uint8_t classify(size_t i, size_t& len) const {
        const uint8_t b = s_[i];
        len = 1;
        if (kAscii || b < 0x80) return kAsciiClass[b];
        size_t j = i;
        UChar32 c;
        U8_NEXT_OR_FFFD(s_, j, n_, c);
        len = j - i;
        return is_letter_or_number(c) ? kAlnum : 0;
    }

    [[gnu::always_inline]] bool emit(size_t start, size_t end) {
        return sink_(std::string_view(reinterpret_cast<const char*>(s_ + start), end - start));
    }

    // Inside a run, every separator byte sits between two matches and matches never contain
    // separator bytes, so the run's spans are exactly its separator-delimited pieces.
    bool emit_run(size_t start, size_t end, bool glue) {
        if (glue) {
            // Numbers and versions ("3.14", "rev2.0.1", "covid-19") index as one term.
            scratch_.clear();
            for (size_t i = start; i < end; ++i) {
                if (!(kAsciiClass[s_[i]] & kSep)) scratch_.push_back(static_cast<char>(s_[i]));
            }
            return sink_(std::string_view(scratch_));
        }
        size_t piece = start;
        for (size_t i = start; i <= end; ++i) {
            if (i == end || (kAsciiClass[s_[i]] & kSep)) {
                if (i - piece >= 2 && !emit(piece, i)) return false;
                piece = i + 1;
            }
        }
        return true;
    }

    const uint8_t* s_;
    size_t n_;
    Sink& sink_;
    std::string scratch_;
    std::vector<uint64_t> mask_;  // the ASCII scan's bitmap
};

// The whole pipeline: strip tags, normalize, scan. Written once; visit_tokens reaches it
// through a function pointer, for_each_token instantiates it with its counter inlined.
template <class Sink>
void run_pipeline(std::string_view text, Sink& sink, std::string& stripped, std::string& norm) {
    const std::string_view src = strip_tags(text, stripped);
    if (normalize_into(src, norm)) {
        RunScanner<true, Sink>(norm, sink).run();
    } else {
        RunScanner<false, Sink>(norm, sink).run();
    }
}

template <class Sink>
void run_pipeline(std::string_view text, Sink& sink) {
    std::string stripped, norm;
    run_pipeline(text, sink, stripped, norm);
}

// Counts the tokens of one call before they reach the caller's map. A document repeats most
// of its words, and a probe here (cheap hash, no key object, no allocation) costs a fraction
// of a lookup in the general-purpose map; the map then sees each distinct term once, and is
// grown once up front for at most that many new keys instead of rehashing on the way.
class TermTally {
public:
    struct Entry {
        uint64_t hash;
        size_t off;
        size_t len;
        uint32_t count;
    };
    // The tally's storage, kept by the caller so that a writer indexing document after
    // document allocates nothing per document.
    struct Buffers {
        std::vector<uint32_t> slots;  // entry index + 1; 0 is empty
        std::vector<Entry> entries;   // distinct terms in first-seen order
        std::string arena;            // their bytes
    };

    // A slot per byte of a text of up to 16 KiB: a term takes three bytes at least (two
    // letters, a separator), so the table starts at most a third full, and on text of many
    // distinct words (a new one every nine bytes or so) about a tenth, where a probe seldom
    // meets another term (with a slot per four bytes the extra probes cost an eighth of the
    // tally; clearing the slots costs far less). A longer text repeats more of its words and
    // gets a slot per four bytes, so that clearing the table stays within the caches. The
    // entries are sized for prose (a new term per dozen bytes) so that ordinary documents
    // never grow them. The caps keep a huge document from reserving memory for vocabulary it
    // will not have, and the table grows like any table if it does.
    // `arena` receives the terms' bytes, which the views finish() hands out point into.
    TermTally(size_t text_bytes, Buffers& b, std::string& arena) : slots_(b.slots), entries_(b.entries), arena_(arena) {
        size_t cap = 64;
        constexpr size_t kSlotPerByteBelow = size_t{16} << 10;
        const size_t want = text_bytes <= kSlotPerByteBelow ? text_bytes : std::max(kSlotPerByteBelow, text_bytes / 4);
        while (cap < std::min<size_t>(want, size_t{1} << 16)) cap <<= 1;
        slots_.assign(cap, 0);
        entries_.clear();
        entries_.reserve(std::min<size_t>(text_bytes / 12, size_t{1} << 15) + 8);
        arena_.clear();
        arena_.reserve(std::min<size_t>(text_bytes / 2, size_t{1} << 18) + 16);
    }

    // Inlined into the scanner loop: it runs once per token.
    [[gnu::always_inline]] bool operator()(std::string_view tok) {
        ++tokens_;
        const uint64_t h = term_hash(tok);
        size_t mask = slots_.size() - 1;
        for (size_t pos = h & mask;; pos = (pos + 1) & mask) {
            const uint32_t slot = slots_[pos];
            if (slot == 0) {
                slots_[pos] = static_cast<uint32_t>(entries_.size() + 1);
                entries_.push_back({h, arena_.size(), tok.size(), 1});
                arena_.append(tok.data(), tok.size());
                if (entries_.size() * 2 > slots_.size()) grow();
                return true;
            }
            Entry& e = entries_[slot - 1];
            if (e.hash == h && e.len == tok.size() && same_term_bytes(arena_.data() + e.off, tok.data(), tok.size())) {
                // Saturating here already is exact: the merge saturates at the same bound.
                if (e.count != UINT16_MAX) ++e.count;
                return true;
            }
        }
    }

    // Adds the number of tokens to `counter` (saturating) and lists the distinct terms.
    void finish(uint32_t& counter, std::vector<TermCount>& out) const {
        counter = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{counter} + tokens_, UINT32_MAX));
        out.clear();
        out.reserve(entries_.size());
        for (const Entry& e : entries_) {
            out.push_back({std::string_view(arena_.data() + e.off, e.len), static_cast<uint16_t>(e.count), e.hash});
        }
    }

private:

    void grow() {
        slots_.assign(slots_.size() * 2, 0);
        const size_t mask = slots_.size() - 1;
        for (size_t i = 0; i < entries_.size(); ++i) {
            size_t pos = entries_[i].hash & mask;
            while (slots_[pos] != 0) pos = (pos + 1) & mask;
            slots_[pos] = static_cast<uint32_t>(i + 1);
        }
    }

    std::vector<uint32_t>& slots_;
    std::vector<Entry>& entries_;
    std::string& arena_;
    uint64_t tokens_ = 0;
};

}  // namespace

std::string normalize_search_text(std::string_view text) {
    std::string out;
    normalize_into(text, out);
    return out;
}

std::string normalize_search_token(std::string_view text) {
    const std::string norm = normalize_search_text(text);
    std::string out;
    out.reserve(norm.size());
    const auto* s = reinterpret_cast<const uint8_t*>(norm.data());
    const size_t n = norm.size();
    size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            if (kAsciiClass[s[i]] & kAlnum) out.push_back(static_cast<char>(s[i]));
            ++i;
            continue;
        }
        const size_t start = i;
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, n, c);
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK)) {
            out.append(norm, start, i - start);
        }
    }
    return out;
}

namespace text_internal {

void run_token_pipeline(std::string_view text, TokenSink sink, void* ctx) {
    auto call = [sink, ctx](std::string_view tok) { return sink(ctx, tok); };
    run_pipeline(text, call);
}

}  // namespace text_internal

namespace {

// Everything one tally needs, reused by the next one on the same thread.
struct TallyScratch {
    std::string stripped, norm;
    TermTally::Buffers tally;
    std::vector<TermCount> terms;
    bool busy = false;

    // After a huge text the buffers are given back rather than kept for the thread's life.
    void trim() {
        constexpr size_t kKeep = size_t{1} << 20;
        if (stripped.capacity() > kKeep) std::string().swap(stripped);
        if (norm.capacity() > kKeep) std::string().swap(norm);
        if (tally.arena.capacity() > kKeep) std::string().swap(tally.arena);
        if (tally.slots.capacity() * sizeof(uint32_t) > kKeep) std::vector<uint32_t>().swap(tally.slots);
        if (tally.entries.capacity() * sizeof(TermTally::Entry) > kKeep) std::vector<TermTally::Entry>().swap(tally.entries);
        if (terms.capacity() * sizeof(TermCount) > kKeep) std::vector<TermCount>().swap(terms);
    }
};

// Tallies `text` into `arena` (the terms' bytes) and `terms`.
void tally_with(TallyScratch& sc, std::string_view text, uint32_t& counter, std::string& arena,
                std::vector<TermCount>& terms) {
    TermTally tally(text.size(), sc.tally, arena);
    run_pipeline(text, tally, sc.stripped, sc.norm);
    tally.finish(counter, terms);
}

// Runs `f(scratch)` with this thread's scratch, or with scratch of its own when the thread's is
// in use (a sink that tallies another text).
template <class F>
void with_scratch(F&& f) {
    thread_local TallyScratch shared;
    if (shared.busy) {
        TallyScratch own;
        f(own);
        return;
    }
    shared.busy = true;
    struct Release {
        TallyScratch& sc;
        ~Release() {
            sc.busy = false;
            sc.trim();
        }
    } release{shared};
    f(shared);
}

}  // namespace

void text_internal::tally_terms(std::string_view text, uint32_t& counter, TermCountSink sink, void* ctx) {
    with_scratch([&](TallyScratch& sc) {
        tally_with(sc, text, counter, sc.tally.arena, sc.terms);
        sink(ctx, sc.terms);
    });
}

void for_each_token(std::string_view text, uint32_t& counter, TermCounts& counts) {
    with_term_counts(text, counter, [&](std::span<const TermCount> terms) {
        counts.reserve(counts.size() + terms.size());
        for (const TermCount& t : terms) {
            // Heterogeneous lookup: only a term new to the map allocates its key. The map's
            // transparent hash takes absl::string_view, which need not be std::string_view.
            auto [it, inserted] = counts.try_emplace(absl::string_view(t.term.data(), t.term.size()), uint16_t{0});
            it->second = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{it->second} + t.count, UINT16_MAX));
        }
    });
}

void TalliedText::tally(std::string_view text) {
    tokens = 0;
    terms.clear();  // views into `bytes`, which the tally rewrites (and may leave on a failure)
    // Straight into this object's buffers: the terms' views point into `bytes`.
    with_scratch([&](TallyScratch& sc) { tally_with(sc, text, tokens, bytes, terms); });
    // The tally reserves room for the worst case; a batch keeps hundreds of these, so a large
    // text keeps only what its terms take.
    constexpr size_t kSpareKept = size_t{16} << 10;
    if (bytes.capacity() - bytes.size() > kSpareKept) {
        std::string exact(bytes);
        const char* const old = bytes.data();  // stays valid: `exact` holds it after the swap
        bytes.swap(exact);
        // Views are made after the swap: a short string's bytes do not move with it.
        for (TermCount& t : terms) t.term = std::string_view(bytes.data() + (t.term.data() - old), t.term.size());
    }
}

std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> out;
    visit_tokens(text, [&](std::string_view tok) { out.emplace_back(tok); });
    return out;
}

}  // namespace quelvarn
