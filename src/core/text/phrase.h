// Two small word predicates used by search: whether a text contains a run of normalized
// tokens back to back (quoted phrases, phrase bonuses), and whether two words are within an
// edit distance (fuzzy matching and fuzzy highlights).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quelvarn {

// True when the tokens of `text`, produced exactly as indexing produces them, contain `phrase`
// (already tokenized) as consecutive tokens. False for an empty text or an empty phrase.
bool text_contains_phrase_fast(std::string_view text, const std::vector<std::string>& phrase);

// True when the Levenshtein distance between `a` and `b`, counted in code points (malformed
// UTF-8 reads as U+FFFD), is at most `max`.
bool within_levenshtein(std::string_view a, std::string_view b, size_t max);

}  // namespace quelvarn
