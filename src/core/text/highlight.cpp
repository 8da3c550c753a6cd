// Snippet construction: split at white space, decide per word whether it matches, pick the
// window, then copy the window out escaped with the matches marked.
//
// This runs for every result of a highlighted search, inside the result assembly, so the
// common case is kept cheap: ASCII bytes are classified by table, a word that is already
// lowercase ASCII letters and digits is its own key, other ASCII words are folded into one
// reused buffer, and only words with non-ASCII bytes pay for the tokenizer's normalization.
#include "core/text/highlight.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"
#include "core/text/phrase.h"
#include "core/text/tokenizer.h"
#include "core/util/utf8.h"

namespace quelvarn {

namespace {

enum : uint8_t { kSpace = 1, kAlnum = 2, kLowerAlnum = 4 };

constexpr std::array<uint8_t, 256> make_byte_class() {
    std::array<uint8_t, 256> t{};
    for (int c = 0x09; c <= 0x0D; ++c) t[c] = kSpace;
    t[' '] = kSpace;
    for (int c = '0'; c <= '9'; ++c) t[c] = kAlnum | kLowerAlnum;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = kAlnum | kLowerAlnum;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = kAlnum;
    return t;
}
constexpr std::array<uint8_t, 256> kByteClass = make_byte_class();

// Every non-ASCII White_Space character (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) starts with one of these lead bytes. Any other byte >= 0x80
// is either part of a character that is not white space or part of a malformed sequence (read
// as U+FFFD, not white space either), and a lead byte is never a continuation byte, so such
// bytes can be stepped over one at a time without decoding.
inline bool may_start_unicode_space(unsigned char b) {
    return b == 0xC2 || b == 0xE1 || b == 0xE2 || b == 0xE3;
}

// Whether the character at text[i] (a byte >= 0x80) is white space; `next` is set past it.
inline bool unicode_space_at(std::string_view text, size_t i, size_t& next) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!may_start_unicode_space(b)) {
        next = i + 1;
        return false;
    }
    next = i;
    const char32_t c = utf8_next(text, next);
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

// Calls on_word(begin, end) with the byte span of every maximal run of non-white-space
// characters, in order.
template <class F>
void for_each_word(std::string_view text, F&& on_word) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    size_t next = 0;
    while (true) {
        while (true) {
            if (i >= n) return;
            if (p[i] < 0x80) {
                if (!(kByteClass[p[i]] & kSpace)) break;
                ++i;
            } else {
                if (!unicode_space_at(text, i, next)) break;
                i = next;
            }
        }
        const size_t start = i;
        while (i < n) {
            if (p[i] < 0x80) {
                if (kByteClass[p[i]] & kSpace) break;
                ++i;
            } else {
                if (unicode_space_at(text, i, next)) break;
                i = next;
            }
        }
        on_word(start, i);
    }
}

// The word's normalized form, as normalize_search_token gives it. For ASCII that is the
// lowercase letters and digits, computed here into `buf` to spare a string per word.
std::string_view word_key(std::string_view word, std::string& buf) {
    bool plain = true;
    for (const char ch : word) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x80) {
            buf = normalize_search_token(word);
            return buf;
        }
        plain = plain && (kByteClass[b] & kLowerAlnum);
    }
    if (plain) return word;
    buf.clear();
    for (const char ch : word) {
        const auto b = static_cast<unsigned char>(ch);
        if (!(kByteClass[b] & kAlnum)) continue;
        buf.push_back(static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b));
    }
    return buf;
}

// Which ASCII bytes occur in a string, for a cheap lower bound on the edit distance: every
// position holding a byte that never occurs in the other string needs an edit of its own (a
// deletion or a substitution), so counting them bounds the distance from below. Fuzzy
// highlighting compares every word of a document with every query word; most pairs share
// few letters, and this rejects them without the dynamic-programming table.
struct ByteSet {
    uint64_t bits[2] = {0, 0};
    bool ascii = true;

    explicit ByteSet(std::string_view s) {
        for (const char ch : s) {
            const auto b = static_cast<unsigned char>(ch);
            if (b >= 0x80) {
                ascii = false;
                return;
            }
            bits[b >> 6] |= uint64_t{1} << (b & 63);
        }
    }
    bool has(unsigned char b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
};

size_t positions_missing_from(std::string_view s, const ByteSet& other) {
    size_t n = 0;
    for (const char ch : s) n += other.has(static_cast<unsigned char>(ch)) ? 0 : 1;
    return n;
}

// The query's normalized words, deduplicated for matching; `total` keeps duplicates, since a
// window holding that many matches cannot be beaten and ends the search for one.
class QueryWords {
public:
    explicit QueryWords(const std::vector<std::string>& tokens) {
        // Deduplicated through the set, so a long query costs its length, not its square.
        for (const std::string& t : tokens) {
            std::string w = normalize_search_token(t);
            if (w.empty()) continue;
            ++total_;
            if (set_.insert(w).second) unique_.push_back(std::move(w));
        }
        for (const std::string& w : unique_) profiles_.emplace_back(w);
        // A handful of words is compared faster directly than hashed; long queries keep the set
        // so that a long document does not cost words x query words comparisons.
        if (unique_.size() <= kLinearLimit) set_.clear();
    }

    uint64_t total() const { return total_; }

    bool matches(std::string_view key, uint32_t fuzzy_dist) const {
        // A word without letters or digits has nothing to mark; with a fuzzy distance at least
        // a query word's length it would otherwise "match" every bare punctuation mark.
        if (key.empty()) return false;
        if (set_.empty()) {
            for (const std::string& w : unique_) {
                if (w == key) return true;
            }
        } else if (set_.contains(absl::string_view(key.data(), key.size()))) {
            return true;
        }
        if (fuzzy_dist == 0) return false;
        const ByteSet key_set(key);
        for (size_t i = 0; i < unique_.size(); ++i) {
            const std::string& w = unique_[i];
            const ByteSet& w_set = profiles_[i];
            if (key_set.ascii && w_set.ascii) {
                // Bytes are characters here, so the length difference bounds the distance too.
                const size_t diff =
                    key.size() > w.size() ? key.size() - w.size() : w.size() - key.size();
                if (diff > fuzzy_dist) continue;
                if (positions_missing_from(key, w_set) > fuzzy_dist) continue;
                if (positions_missing_from(w, key_set) > fuzzy_dist) continue;
            }
            if (within_levenshtein(key, w, fuzzy_dist)) return true;
        }
        return false;
    }

private:
    static constexpr size_t kLinearLimit = 8;
    std::vector<std::string> unique_;
    std::vector<ByteSet> profiles_;
    absl::flat_hash_set<std::string> set_;
    uint64_t total_ = 0;
};

inline bool is_word_char(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    return u_isUAlphabetic(u) || (U_GET_GC_MASK(u) & U_GC_N_MASK) != 0;
}

// Appends a matching word with its letters-and-digits core wrapped in <em>: punctuation
// before the first and after the last letter or digit stays outside the mark.
void push_marked_word(std::string& out, std::string_view word) {
    const auto* p = reinterpret_cast<const unsigned char*>(word.data());
    size_t first = std::string_view::npos;
    size_t last_end = 0;
    size_t i = 0;
    while (i < word.size()) {
        const size_t start = i;
        bool alnum;
        if (p[i] < 0x80) {
            alnum = (kByteClass[p[i]] & kAlnum) != 0;
            ++i;
        } else {
            alnum = is_word_char(utf8_next(word, i));
        }
        if (alnum) {
            if (first == std::string_view::npos) first = start;
            last_end = i;
        }
    }
    if (first == std::string_view::npos) {
        // Normalization found letters where the raw text has none (a character that only
        // decomposes into one); mark the whole word rather than an empty core.
        first = 0;
        last_end = word.size();
    }
    push_html_escaped(out, word.substr(0, first));
    out += "<em>";
    push_html_escaped(out, word.substr(first, last_end - first));
    out += "</em>";
    push_html_escaped(out, word.substr(last_end));
}

struct WordSpan {
    size_t begin;
    size_t end;
};

}  // namespace

void push_html_escaped(std::string& out, std::string_view text) {
    size_t run = 0;  // start of the pending stretch that needs no escaping
    for (size_t i = 0; i < text.size(); ++i) {
        const char* entity;
        switch (text[i]) {
            case '"': entity = "&quot;"; break;
            case '&': entity = "&amp;"; break;
            case '\'': entity = "&#39;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            default: continue;
        }
        out.append(text.data() + run, i - run);
        out += entity;
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

uint64_t count_whitespace_words(std::string_view text) {
    uint64_t n = 0;
    for_each_word(text, [&n](size_t, size_t) { ++n; });
    return n;
}

std::optional<std::string> compute_highlight(std::string_view content,
                                             const std::vector<std::string>& query_tokens,
                                             uint32_t fuzzy_dist, uint64_t window) {
    if (content.empty() || query_tokens.empty()) return std::nullopt;
    const QueryWords query(query_tokens);
    if (query.total() == 0) return std::nullopt;

    // The snippet copies bytes of the content; repairing damaged UTF-8 first keeps the copy
    // well-formed (the caller turns it into a Python str). Word boundaries are unchanged:
    // malformed bytes were never white space.
    std::string repaired;
    if (!all_ascii(content) && !utf8_valid(content)) {
        repaired = utf8_lossy(content);
        content = repaired;
    }

    std::vector<WordSpan> words;
    words.reserve(content.size() / 6 + 1);
    std::vector<size_t> matches;  // word indexes, ascending
    std::string key_buf;
    for_each_word(content, [&](size_t begin, size_t end) {
        const std::string_view key = word_key(content.substr(begin, end - begin), key_buf);
        if (query.matches(key, fuzzy_dist)) matches.push_back(words.size());
        words.push_back({begin, end});
    });
    if (matches.empty()) return std::nullopt;

    // Centre a window on each match in turn and keep the first one holding the most matches.
    // Window starts only move forward, so two cursors into `matches` count in linear time.
    const uint64_t n = words.size();
    const uint64_t w = std::max<uint64_t>(window, 1);
    const uint64_t half = w / 2;
    auto window_end = [&](uint64_t s) { return w >= n - s ? n : s + w; };
    size_t lo = 0;  // first match at or after the window start
    size_t hi = 0;  // first match at or after the window end
    uint64_t best_start = 0;
    uint64_t best_count = 0;
    for (const size_t i : matches) {
        const uint64_t s = i < half ? 0 : i - half;
        const uint64_t e = window_end(s);
        while (matches[lo] < s) ++lo;  // stops at most at i itself
        while (hi < matches.size() && matches[hi] < e) ++hi;
        const uint64_t c = hi - lo;
        if (c > best_count) {
            best_count = c;
            best_start = s;
            if (c >= query.total()) break;
        }
    }

    const uint64_t s = best_start;
    const uint64_t e = window_end(s);
    std::string out;
    const size_t span = words[e - 1].end - words[s].begin;
    out.reserve(span + span / 8 + 32);
    if (s > 0) out += "...";
    auto next_match = std::lower_bound(matches.begin(), matches.end(), s);
    for (uint64_t k = s; k < e; ++k) {
        const WordSpan& word = words[k];
        if (k > s) {
            const size_t gap = words[k - 1].end;
            push_html_escaped(out, content.substr(gap, word.begin - gap));
        }
        const std::string_view text = content.substr(word.begin, word.end - word.begin);
        if (next_match != matches.end() && *next_match == k) {
            ++next_match;
            push_marked_word(out, text);
        } else {
            push_html_escaped(out, text);
        }
    }
    if (e < n) out += "...";
    return out;
}

}  // namespace quelvarn
