// Highlight snippets: which words match, where the window lands, how the snippet is escaped
// and marked, and the white-space word split that result budgets charge by.
#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/text/highlight.h"
#include "core/text/phrase.h"
#include "core/text/tokenizer.h"
#include "core/util/utf8.h"

using namespace quelvarn;

namespace {

using Tokens = std::vector<std::string>;

// "w0 w1 ... w{n-1}" with the words at `targets` replaced by "fox".
std::string numbered_words(size_t n, const std::vector<size_t>& targets) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) s += ' ';
        if (std::find(targets.begin(), targets.end(), i) != targets.end()) {
            s += "fox";
        } else {
            s += "w" + std::to_string(i);
        }
    }
    return s;
}

// The expected snippet of numbered_words for the window [s, e).
std::string numbered_snippet(size_t n, const std::vector<size_t>& targets, size_t s, size_t e) {
    std::string out = s > 0 ? "..." : "";
    for (size_t i = s; i < e; ++i) {
        if (i > s) out += ' ';
        if (std::find(targets.begin(), targets.end(), i) != targets.end()) {
            out += "<em>fox</em>";
        } else {
            out += "w" + std::to_string(i);
        }
    }
    if (e < n) out += "...";
    return out;
}

}  // namespace

TEST(Highlight, SnippetTable) {
    struct Case {
        const char* name;
        std::string content;
        Tokens query;
        uint32_t fuzzy;
        uint64_t window;
        std::optional<std::string> want;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"plain", "The quick brown fox", {"fox"}, 0, 30, "The quick brown <em>fox</em>"},
        {"punctuation stays outside, case kept", "(Fox!)", {"fox"}, 0, 30, "(<em>Fox</em>!)"},
        {"query word normalized", "the fox", {"FOX"}, 0, 30, "the <em>fox</em>"},
        {"html escaped outside matches", "<script>alert('x')</script> & \"fox\"", {"fox"}, 0, 30,
         "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;<em>fox</em>&quot;"},
        {"html escaped inside the core", "AT&T rocks", {"att"}, 0, 30, "<em>AT&amp;T</em> rocks"},
        {"digits", "call (42) now", {"42"}, 0, 30, "call (<em>42</em>) now"},
        {"non-ASCII core and punctuation", "un \xC2\xAB" "Caf\xC3\xA9\xC2\xBB!", {"cafe"}, 0, 30,
         "un \xC2\xAB<em>Caf\xC3\xA9</em>\xC2\xBB!"},
        {"white space kept as written", "fox\t\n  and\xC2\xA0" "dog\xE3\x80\x80" "end", {"dog"}, 0,
         30, "fox\t\n  and\xC2\xA0<em>dog</em>\xE3\x80\x80" "end"},
        {"leading and trailing space dropped", "  fox  ", {"fox"}, 0, 30, "<em>fox</em>"},
        {"every match marked", "fox and fox", {"fox"}, 0, 30, "<em>fox</em> and <em>fox</em>"},
        {"fuzzy", "a colour chart", {"color"}, 1, 30, "a <em>colour</em> chart"},
        {"fuzzy off", "a colour chart", {"color"}, 0, 30, none},
        {"fuzzy never matches bare punctuation", "\xE2\x80\x94 ... !!", {"ab"}, 9, 30, none},
        {"window 0 is window 1", "a fox b", {"fox"}, 0, 0, "...<em>fox</em>..."},
        {"window 1", "a fox b", {"fox"}, 0, 1, "...<em>fox</em>..."},
        {"no match", "The quick brown fox", {"dog"}, 0, 30, none},
        {"query normalizes to nothing", "The quick brown fox", {"!!", "--"}, 0, 30, none},
        {"empty content", "", {"fox"}, 0, 30, none},
        {"white space only", " \t\xC2\xA0 ", {"fox"}, 0, 30, none},
        {"no query tokens", "The quick brown fox", {}, 0, 30, none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compute_highlight(c.content, c.query, c.fuzzy, c.window), c.want) << c.name;
    }
}

TEST(Highlight, WindowChoice) {
    struct Case {
        const char* name;
        size_t n;
        std::vector<size_t> targets;
        Tokens query;
        uint64_t window;
        size_t s, e;
    };
    const Case cases[] = {
        {"centred on a lone match", 100, {80}, {"fox"}, 10, 75, 85},
        {"clamped at the start", 100, {2}, {"fox"}, 10, 0, 10},
        {"cut at the end", 100, {98}, {"fox"}, 10, 93, 100},
        {"odd window", 100, {50}, {"fox"}, 5, 48, 53},
        // One query word: the first match already holds as many as the query has words.
        {"stops at the first full window", 100, {5, 50, 51}, {"fox"}, 10, 0, 10},
        // Duplicate query words count, so the pair at 50/51 wins over the lone 5.
        {"duplicates raise the bar", 100, {5, 50, 51}, {"fox", "fox"}, 10, 45, 55},
        // 50, 52 and 54 tie for the densest window; the first start is kept.
        {"densest, first on ties", 100, {5, 50, 52, 54}, {"fox", "fox", "fox", "fox"}, 10, 45, 55},
        {"window covers all", 20, {3, 17}, {"fox"}, 30, 0, 20},
        {"huge window does not overflow", 20, {10}, {"fox"}, std::numeric_limits<uint64_t>::max(),
         0, 20},
    };
    for (const Case& c : cases) {
        const std::string content = numbered_words(c.n, c.targets);
        EXPECT_EQ(compute_highlight(content, c.query, 0, c.window),
                  numbered_snippet(c.n, c.targets, c.s, c.e))
            << c.name;
    }
}

TEST(Highlight, QueryTokensFromTheTokenizer) {
    // Search passes tokenize(query). A content word is compared whole, so "New-York" (one
    // word between spaces) is not either of the two query words.
    const Tokens q = tokenize("New York");
    EXPECT_EQ(compute_highlight("I love NEW york!", q, 0, 30),
              "I love <em>NEW</em> <em>york</em>!");
    EXPECT_EQ(compute_highlight("I love New-York", q, 0, 30), std::nullopt);
}

TEST(Highlight, FuzzyMatchAgreesWithEditDistance) {
    // Fuzzy matching rejects most pairs by cheap bounds before computing the distance; the
    // answer must still be exactly within_levenshtein's. Few letters make near misses common.
    std::mt19937 rng(5);
    auto word = [&] {
        std::string w;
        const int len = 1 + static_cast<int>(rng() % 6);
        // Cyrillic zhe stays non-ASCII after normalization, so both comparison paths run.
        static const char* const letters[] = {"a", "b", "c", "A", "\xD0\xB6"};
        for (int i = 0; i < len; ++i) w += letters[rng() % 5];
        return w;
    };
    for (int round = 0; round < 3000; ++round) {
        const std::string content = word();
        const std::string query = word();
        const uint32_t dist = rng() % 4;
        const bool want = within_levenshtein(normalize_search_token(content),
                                             normalize_search_token(query), dist);
        EXPECT_EQ(compute_highlight(content, {query}, dist, 30).has_value(), want)
            << content << " / " << query << " / " << dist;
    }
}

TEST(Highlight, MalformedUtf8GivesValidSnippet) {
    const std::string content = "bad \xFF\xC3 bytes \xE2\x80 fox\xC0";
    const auto snip = compute_highlight(content, {"fox"}, 0, 30);
    ASSERT_TRUE(snip.has_value());
    EXPECT_TRUE(utf8_valid(*snip));
    EXPECT_EQ(*snip, utf8_lossy("bad \xFF\xC3 bytes \xE2\x80 ") + "<em>fox</em>\xEF\xBF\xBD");
}

TEST(Highlight, RandomInputNeverCrashesAndStaysValid) {
    const std::vector<std::string> pieces = {
        "fox", "Fox", " ", "\t", "\xC2\xA0", "\xE2\x80\xA8", "<b>", "&", "\xC3\xA9", "\xFF",
        "\xE2\x80", "\xCC\x81", "42", "-", "colour", "\xE4\xB8\xAD"};
    std::mt19937 rng(7);
    for (int round = 0; round < 500; ++round) {
        std::string content;
        const int len = static_cast<int>(rng() % 40);
        for (int i = 0; i < len; ++i) content += pieces[rng() % pieces.size()];
        const auto snip = compute_highlight(content, {"fox", "color", "e"}, rng() % 3, rng() % 6);
        if (snip) EXPECT_TRUE(utf8_valid(*snip)) << content;
    }
}

TEST(Highlight, PushHtmlEscapedAppends) {
    std::string out = "x";
    push_html_escaped(out, "a<b>&'\"c\xC3\xA9");
    EXPECT_EQ(out, "xa&lt;b&gt;&amp;&#39;&quot;c\xC3\xA9");
    push_html_escaped(out, "");
    EXPECT_EQ(out, "xa&lt;b&gt;&amp;&#39;&quot;c\xC3\xA9");
}

TEST(HighlightWords, CountTable) {
    struct Case {
        std::string text;
        uint64_t want;
    };
    const Case cases[] = {
        {"", 0},
        {" \t\r\n\v\f", 0},
        {"one", 1},
        {"  two  words ", 2},
        {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\x8A" "d\xE2\x80\xA9" "e", 5},  // Unicode spaces
        {"a\xC2\x85" "b", 2},                                                     // U+0085
        {"a\xE2\x80\x8B" "b", 1},   // U+200B ZERO WIDTH SPACE is not White_Space
        {"a\x85" "b", 1},           // a bare continuation byte is U+FFFD, not U+0085
        {"a\xE2\x80" "b", 1},       // truncated sequence is U+FFFD
        {"\xE2\x80\xA8", 0},
        {"\xC2\xA0x\xC2", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(count_whitespace_words(c.text), c.want) << c.text;
}

TEST(HighlightWords, CountMatchesDecodingReference) {
    // The counter skips most non-ASCII bytes without decoding them; check that against
    // decoding every character and asking ICU, on text mixing spaces with damaged sequences.
    auto reference = [](std::string_view s) {
        uint64_t n = 0;
        bool in_word = false;
        size_t i = 0;
        while (i < s.size()) {
            const char32_t c = utf8_next(s, i);
            const bool space = u_isUWhiteSpace(static_cast<UChar32>(c));
            if (!space && !in_word) ++n;
            in_word = !space;
        }
        return n;
    };
    const std::vector<std::string> pieces = {
        "a", " ", "\xC2\xA0", "\xC2\x85", "\xE2\x80\x83", "\xE3\x80\x80", "\xE1\x9A\x80", "\xC2",
        "\xE2", "\xE2\x80", "\xE3", "\x80", "\xF0\x9F\x98\x80", "\xF0\x9F", "\xC3\xA9", "\xFF"};
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        std::string s;
        const int len = static_cast<int>(rng() % 16);
        for (int i = 0; i < len; ++i) s += pieces[rng() % pieces.size()];
        ASSERT_EQ(count_whitespace_words(s), reference(s)) << testing::PrintToString(s);
    }
}
