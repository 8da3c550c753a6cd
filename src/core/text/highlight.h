// Highlight snippets: a window of consecutive words of a document body, centred on the densest
// cluster of query matches, escaped for HTML, with each matching word's letters and digits
// wrapped in <em>...</em> and "..." where text was left out.
//
// Words here are maximal runs of characters that are not Unicode White_Space. That is a
// coarser split than the tokenizer's: a snippet must reproduce the text exactly as written,
// punctuation and all, so it cuts only at white space and then asks the tokenizer's
// normalization whether each word is one of the query's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvarn {

// The snippet of `content` for `query_tokens` (the tokenizer's output for the query), or
// nullopt when there is nothing to mark: empty content, no query word left after
// normalization, or no matching word. A word matches when its normalized form is non-empty
// and equals a query word or, with `fuzzy_dist` > 0, is within that many edits of one.
// `window` is the snippet width in words; 0 counts as 1. Malformed UTF-8 in `content` is
// read as U+FFFD, so the snippet is always well-formed UTF-8.
std::optional<std::string> compute_highlight(std::string_view content,
                                             const std::vector<std::string>& query_tokens,
                                             uint32_t fuzzy_dist, uint64_t window);

// Appends `text` to `out` with '"', '&', '\'', '<' and '>' replaced by HTML entities;
// every other byte is copied as is.
void push_html_escaped(std::string& out, std::string_view text);

// Number of words of `text` as compute_highlight splits it (maximal runs of characters that
// are not White_Space; malformed bytes read as U+FFFD, which is not white space). Result
// budgets charge highlighted documents by this count before the snippet is built.
uint64_t count_whitespace_words(std::string_view text);

}  // namespace quelvarn
