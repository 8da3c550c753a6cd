// The one tokenizer of the store: every body, title, query word, highlight and phrase check
// goes through it, so that the terms written by insertion and the terms looked up by search
// agree byte for byte.
//
// Pipeline: strip "<...>" tags (each becomes one space), normalize (ASCII lowercase, or NFD +
// drop combining marks + per-character lowercase), find maximal runs of Unicode letters and
// numbers, glue runs joined by single '-', '.' or '/' and turn each run into terms. The
// pipeline lives once in tokenizer.cpp; `visit_tokens` is the way into it and the other entry
// points are thin consumers.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace quelvarn {

// Lowercases ASCII text with a byte loop; anything else goes through canonical decomposition,
// loses its combining marks and is lowercased character by character (no context rules, no
// compatibility folding). Malformed UTF-8 reads as U+FFFD.
std::string normalize_search_text(std::string_view text);

// normalize_search_text, then keep only letters and numbers (ASCII alphanumerics, Unicode
// Alphabetic, general category N). Used for single query words.
std::string normalize_search_token(std::string_view text);

// Per-document term counts. Counts saturate at 65535 instead of wrapping.
using TermCounts = absl::flat_hash_map<std::string, uint16_t>;

namespace text_internal {
// Receives each token; returning false ends the scan early.
using TokenSink = bool (*)(void* ctx, std::string_view token);
void run_token_pipeline(std::string_view text, TokenSink sink, void* ctx);
}  // namespace text_internal

// Calls `on_token(std::string_view)` for every token of `text`, in text order. The view is only
// valid during the call (glued digit runs live in a scratch buffer). When `on_token` returns
// bool, returning false stops the scan: callers that only need a yes/no can quit early.
template <class F>
void visit_tokens(std::string_view text, F&& on_token) {
    using Fn = std::remove_reference_t<F>;
    text_internal::TokenSink sink = [](void* ctx, std::string_view token) -> bool {
        Fn& fn = *static_cast<Fn*>(ctx);
        if constexpr (std::is_same_v<std::invoke_result_t<Fn&, std::string_view>, bool>) {
            return fn(token);
        } else {
            fn(token);
            return true;
        }
    };
    text_internal::run_token_pipeline(
        text, sink, const_cast<void*>(static_cast<const void*>(std::addressof(on_token))));
}

// Adds every token of `text` to `counts` and to `counter` (both saturating). Insertion calls it
// for the body and then the title with the same counter, which ends as the document length.
void for_each_token(std::string_view text, uint32_t& counter, TermCounts& counts);

// A fast hash of a term's bytes, for tables keyed by terms (words are short: the tail loads
// matter more than the loop; 4..8 bytes take two overlapping 4-byte loads, 1..3 bytes take
// first, middle and last, and with the length mixed in every byte counts).
inline uint64_t term_hash(std::string_view s) {
    const auto mix = [](uint64_t a, uint64_t b) {
        const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
        return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
    };
    const char* p = s.data();
    size_t n = s.size();
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
    while (n > 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = mix(h ^ w, 0xBF58476D1CE4E5B9ULL);
        p += 8;
        n -= 8;
    }
    uint64_t w = 0;
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        w = (uint64_t{a} << 32) | b;
    } else if (n > 0) {
        const auto* u = reinterpret_cast<const uint8_t*>(p);
        w = (uint64_t{u[0]} << 16) | (uint64_t{u[n / 2]} << 8) | u[n - 1];
    }
    return mix(h ^ w, 0x94D049BB133111EBULL);
}

// Whether two byte ranges of length n are equal. Terms are usually short: up to 16 bytes take
// two overlapping loads from each side instead of a call.
inline bool same_term_bytes(const char* a, const char* b, size_t n) {
    if (n >= 2 && n <= 16) {
        const size_t k = n >= 8 ? 8 : n >= 4 ? 4 : 2;
        const auto load = [k](const char* p) -> uint64_t {
            uint64_t v = 0;
            if (k == 8) {
                std::memcpy(&v, p, 8);
            } else if (k == 4) {
                uint32_t w;
                std::memcpy(&w, p, 4);
                v = w;
            } else {
                uint16_t w;
                std::memcpy(&w, p, 2);
                v = w;
            }
            return v;
        };
        return ((load(a) ^ load(b)) | (load(a + n - k) ^ load(b + n - k))) == 0;
    }
    return std::memcmp(a, b, n) == 0;
}

// One distinct term of a text, how often it occurs (saturating at 65535) and its term_hash.
struct TermCount {
    std::string_view term;
    uint16_t count;
    uint64_t hash;
};

namespace text_internal {
using TermCountSink = void (*)(void* ctx, std::span<const TermCount> terms);
void tally_terms(std::string_view text, uint32_t& counter, TermCountSink sink, void* ctx);
}  // namespace text_internal

// for_each_token without the map: the distinct terms of `text` with their counts, in order of
// first occurrence, are passed to `on_terms(std::span<const TermCount>)` in one call (the
// views live only during it), and the number of tokens is added to `counter` (saturating).
template <class F>
void with_term_counts(std::string_view text, uint32_t& counter, F&& on_terms) {
    using Fn = std::remove_reference_t<F>;
    text_internal::TermCountSink sink = [](void* ctx, std::span<const TermCount> terms) {
        (*static_cast<Fn*>(ctx))(terms);
    };
    text_internal::tally_terms(text, counter, sink,
                               const_cast<void*>(static_cast<const void*>(std::addressof(on_terms))));
}

// What with_term_counts passes on, kept: the distinct terms (their views point into `bytes`)
// and the number of tokens (saturating). Lets a text be tokenized ahead of its insertion, on
// another thread.
struct TalliedText {
    std::string bytes;
    std::vector<TermCount> terms;
    uint32_t tokens = 0;
    void tally(std::string_view text);
};

// The tokens of `text` in order, duplicates kept.
std::vector<std::string> tokenize(std::string_view text);

}  // namespace quelvarn
