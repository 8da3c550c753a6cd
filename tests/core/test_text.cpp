// Tokenizer, normalization, phrase containment and edit distance. Besides tables of known
// cases, the fast paths (byte scanners, chunked ICU normalization, early exits) are checked
// against a slow reference written straight from the definitions, on random text.
#include <gtest/gtest.h>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <random>
// libstdc++'s regex trips a false -Wmaybe-uninitialized in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include "core/text/phrase.h"
#include "core/text/tokenizer.h"

using namespace quelvarn;

namespace {

using Tokens = std::vector<std::string>;

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        UChar32 c;
        U8_NEXT(p, i, s.size(), c);
        if (c < 0) return false;
    }
    return true;
}

// ---- Reference pipeline: literal, slow, no fast paths. ----

std::string ref_strip(const std::string& s) {
    static const std::regex tag("<[^>]*>");
    return std::regex_replace(s, tag, " ");
}

// Whole text at once, full lowercase mapping per character (root locale, one character per
// call so no context applies), for ASCII too.
std::string ref_normalize(const std::string& s) {
    UErrorCode st = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(st);
    const icu::UnicodeString dec = nfd->normalize(icu::UnicodeString::fromUTF8(s), st);
    icu::UnicodeString out;
    for (int32_t i = 0; i < dec.length();) {
        const UChar32 c = dec.char32At(i);
        i += U16_LENGTH(c);
        if (U_GET_GC_MASK(c) & U_GC_M_MASK) continue;
        UChar in[2];
        int32_t in_len = 0;
        U16_APPEND_UNSAFE(in, in_len, c);
        UChar lower[8];
        st = U_ZERO_ERROR;
        const int32_t n = u_strToLower(lower, 8, in, in_len, "", &st);
        out.append(lower, n);
    }
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

Tokens ref_tokens_of_normalized(const std::string& t) {
    struct Span { size_t start, end; };
    std::vector<Span> spans;
    const auto* p = reinterpret_cast<const uint8_t*>(t.data());
    size_t i = 0;
    bool in_match = false;
    while (i < t.size()) {
        const size_t at = i;
        UChar32 c;
        U8_NEXT_OR_FFFD(p, i, t.size(), c);
        const bool ln = U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK);
        if (ln && !in_match) spans.push_back({at, i});
        if (ln) spans.back().end = i;
        in_match = ln;
    }
    std::vector<std::vector<Span>> runs;
    for (const Span& sp : spans) {
        if (!runs.empty()) {
            const Span& last = runs.back().back();
            const char sep = sp.start == last.end + 1 ? t[last.end] : '\0';
            if (sep == '-' || sep == '.' || sep == '/') {
                runs.back().push_back(sp);
                continue;
            }
        }
        runs.push_back({sp});
    }
    Tokens out;
    for (const auto& run : runs) {
        bool digit = false;
        for (const Span& sp : run)
            for (size_t k = sp.start; k < sp.end; ++k) digit |= (t[k] >= '0' && t[k] <= '9');
        if (run.size() > 1 && digit) {
            std::string glued;
            for (const Span& sp : run) glued += t.substr(sp.start, sp.end - sp.start);
            out.push_back(glued);
        } else {
            for (const Span& sp : run)
                if (sp.end - sp.start >= 2) out.push_back(t.substr(sp.start, sp.end - sp.start));
        }
    }
    return out;
}

Tokens ref_tokenize(const std::string& s) { return ref_tokens_of_normalized(ref_normalize(ref_strip(s))); }

// Pieces chosen to hit the interesting paths: separators, tags, decomposable letters, bare
// combining marks, special casing, Hangul, compatibility characters, non-ASCII digits.
const std::vector<std::string> kFragments = {
    "a", "B", "z", "Q", "7", "0", "42", "-", ".", "/", " ", "  ", "\n", ",", "<", ">", "<b>",
    "</i>", "_", "é", "É", "E\u0301", "\u0301", "\u0323\u0301", "İ", "Σ", "ΣΑΣ", "ß", "日",
    "本", "한", "デ", "ﬁ", "Ａ", "²", "Ⅻ", "ǅ", "Москва", "Ё", "\u0345", "क", "\u093F", "٣",
    "Ⓐ", "\u00A0", "€", "Å", "ẞ", "Ω", "ı",
};

std::string random_text(std::mt19937& rng, size_t max_pieces) {
    std::uniform_int_distribution<size_t> count(0, max_pieces);
    std::uniform_int_distribution<size_t> pick(0, kFragments.size() - 1);
    std::string s;
    for (size_t k = count(rng); k > 0; --k) s += kFragments[pick(rng)];
    return s;
}

std::string random_ascii(std::mt19937& rng, size_t max_len) {
    static const std::string alphabet = "abcXYZ0129 -./<>,!\t";
    std::uniform_int_distribution<size_t> len(0, max_len);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string s;
    for (size_t k = len(rng); k > 0; --k) s += alphabet[pick(rng)];
    return s;
}

TermCounts counts_of(const Tokens& toks) {
    TermCounts m;
    for (const auto& t : toks) ++m[t];
    return m;
}

// ---- Normalization ----

TEST(Normalize, Table) {
    struct Case { std::string in, want; };
    const std::vector<Case> cases = {
        {"", ""},
        {"Hello, World! 123\t<X>", "hello, world! 123\t<x>"},
        {std::string("A\0B", 3), std::string("a\0b", 3)},
        {"Crème BRÛLÉE", "creme brulee"},
        {"Ångström", "angstrom"},
        {"İ", "i"},                        // I + U+0307, mark dropped
        {"İSTANBUL", "istanbul"},
        {"ΣΑΣ", "σασ"},                    // no final-sigma context rule
        {"ǅ", "ǆ"},                        // titlecase letter
        {"ẞ", "ß"},
        {"ﬁ Ａ x²", "ﬁ ａ x²"},            // no compatibility folding
        {"한", "\u1112\u1161\u11AB"},      // algorithmic Hangul decomposition
        {"デジタル", "テシタル"},          // dakuten is a combining mark after NFD
        {"e\u0323\u0301", "e"},            // combining sequence, reordered then dropped
        {"É A", "e a"},                    // ASCII inside non-ASCII text is lowercased too
        {"A\xC3", "a\uFFFD"},              // truncated sequence
        {"\xFF" "B\xED\xA0\x80", "\uFFFD" "b\uFFFD\uFFFD\uFFFD"},  // bad byte, encoded surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_search_text(c.in), c.want) << c.in;
}

TEST(Normalize, TokenKeepsOnlyLettersAndNumbers) {
    struct Case { std::string in, want; };
    const std::vector<Case> cases = {
        {"Hello, World!", "helloworld"},
        {"U.S.A.", "usa"},
        {"Crème-Brûlée", "cremebrulee"},
        {"x² ½ Ⅻ", "x²½ⅻ"},       // general category N kept
        {"Ⓐ!", "ⓐ"},              // Alphabetic although not a letter
        {"日本 語", "日本語"},
        {"a_b € \u00A0", "ab"},
        {"  ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_search_token(c.in), c.want) << c.in;
}

// The normalizer lowercases with the simple per-code-point mapping after NFD. That equals the
// full mapping for every character NFD can output (those without a decomposition).
TEST(Normalize, SimpleLowercaseEqualsFullMappingAfterDecomposition) {
    UErrorCode st = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(st);
    ASSERT_TRUE(U_SUCCESS(st));
    int checked = 0;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (U_IS_SURROGATE(c)) continue;
        icu::UnicodeString decomposition;
        if (nfd->getDecomposition(c, decomposition)) continue;
        UChar in[2];
        int32_t in_len = 0;
        U16_APPEND_UNSAFE(in, in_len, c);
        UChar full[8];
        st = U_ZERO_ERROR;
        const int32_t n = u_strToLower(full, 8, in, in_len, "", &st);
        UChar simple[2];
        int32_t simple_len = 0;
        U16_APPEND_UNSAFE(simple, simple_len, u_tolower(c));
        ASSERT_EQ(icu::UnicodeString(full, n), icu::UnicodeString(simple, simple_len))
            << "U+" << std::hex << c;
        ++checked;
    }
    EXPECT_GT(checked, 1000000);
    // And the one character that would differ is indeed decomposed.
    icu::UnicodeString d;
    EXPECT_TRUE(nfd->getDecomposition(0x130, d));
}

TEST(Normalize, LongTextMatchesWholeTextReference) {
    // Long enough to be normalized in several chunks, with chunk ends falling among
    // decomposable letters, marks and non-ASCII stretches.
    std::mt19937 rng(7);
    for (int round = 0; round < 3; ++round) {
        std::string s;
        while (s.size() < 120 * 1024) s += random_text(rng, 40);
        ASSERT_EQ(normalize_search_text(s), ref_normalize(s));
    }
    // No ASCII byte for far longer than a chunk, and a huge run of combining marks.
    std::string cjk;
    for (int i = 0; i < 20000; ++i) cjk += (i % 3) ? "日" : "É\u0301";
    EXPECT_EQ(normalize_search_text(cjk), ref_normalize(cjk));
    std::string marks = "A";
    for (int i = 0; i < 15000; ++i) marks += (i % 2) ? "\u0301" : "\u0323";
    marks += "B";
    EXPECT_EQ(normalize_search_text(marks), "ab");
}

// ---- Tokenization ----

TEST(Tokenize, Table) {
    struct Case { std::string in; Tokens want; };
    const std::vector<Case> cases = {
        {"", {}},
        {"!!! ... --- ///", {}},
        // Tags become spaces before normalization; a '<' without a later '>' stays.
        {"<b>Hello</b>World", {"hello", "world"}},
        {"xx<yy zz", {"xx", "yy", "zz"}},
        {"xx<yy>zz", {"xx", "zz"}},
        {"aa<x>bb<yy", {"aa", "bb", "yy"}},
        {"<<p>qq", {"qq"}},
        {"aa<b\nc>dd", {"aa", "dd"}},
        {"<é>Hello", {"hello"}},
        // Two-byte minimum, counted in UTF-8 bytes.
        {"I", {}},
        {"7", {}},
        {"é", {}},
        {"ß", {"ß"}},
        {"日", {"日"}},
        {"I am a cat", {"am", "cat"}},
        // Runs: digits glue the whole run, otherwise each piece stands alone.
        {"Wi-Fi 6E", {"wi", "fi", "6e"}},
        {"10.0.0.1", {"10001"}},
        {"x.y", {}},
        {"e-mail", {"mail"}},
        {"3.14", {"314"}},
        {"a/b/c", {}},
        {"rev2.0.1", {"rev201"}},
        {"covid-19", {"covid19"}},
        {"state-of-the-art", {"state", "of", "the", "art"}},
        {"ab - cd", {"ab", "cd"}},
        {"ab..12", {"ab", "12"}},
        {"v1- x", {"v1"}},
        {"1.2.", {"12"}},
        {"a-1", {"a1"}},
        {"x_1", {}},
        // Unicode letters and numbers.
        {"Crème BRÛLÉE", {"creme", "brulee"}},
        {"caf" "e\u0301 ab\u0301cd", {"cafe", "abcd"}},
        {"ab-\u0301cd", {"ab", "cd"}},
        {"Москва-2024", {"москва2024"}},
        {"٣.٤", {"٣", "٤"}},                // not ASCII digits: no gluing
        {"x² Ⅻ", {"x²", "ⅻ"}},
        {"日本語のテキスト", {"日本語のテキスト"}},
        {"İstanbul's", {"istanbul"}},
        {"a\u00A0bc", {"bc"}},              // no-break space separates
    };
    for (const auto& c : cases) EXPECT_EQ(tokenize(c.in), c.want) << c.in;
}

TEST(ForEachToken, CountsBodyAndTitleWithOneCounter) {
    uint32_t counter = 0;
    TermCounts counts;
    for_each_token("The cat and the hat, the end.", counter, counts);
    for_each_token("Cat", counter, counts);
    EXPECT_EQ(counter, 8u);
    EXPECT_EQ(counts, (TermCounts{{"the", 3}, {"cat", 2}, {"and", 1}, {"hat", 1}, {"end", 1}}));

    const TermCounts before = counts;
    for_each_token("", counter, counts);
    for_each_token(" .,;- <br> !?", counter, counts);
    EXPECT_EQ(counter, 8u);
    EXPECT_EQ(counts, before);
}

TEST(ForEachToken, Saturates) {
    std::string text;
    for (int i = 0; i < 70000; ++i) text += "ab ";
    uint32_t counter = 0;
    TermCounts counts{{"cd", 65534}};
    for_each_token(text + "cd cd cd", counter, counts);
    EXPECT_EQ(counts["ab"], 65535);
    EXPECT_EQ(counts["cd"], 65535);
    EXPECT_EQ(counter, 70003u);

    counter = UINT32_MAX - 1;
    for_each_token("ab cd ef", counter, counts);
    EXPECT_EQ(counter, UINT32_MAX);
}

TEST(ForEachToken, ManyDistinctTermsOfEveryLength) {
    // Every three-letter word once, shuffled (more distinct terms per byte than prose ever
    // has), then words of 2 to 40 bytes repeated in scattered order.
    std::mt19937 rng(3);
    std::vector<std::string> words;
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b)
            for (char c = 'a'; c <= 'z'; ++c) words.push_back({a, b, c});
    std::shuffle(words.begin(), words.end(), rng);
    std::string text;
    for (const auto& w : words) text += w + " ";
    std::vector<std::string> longer;
    for (size_t len = 2; len <= 40; ++len)
        for (char c = 'a'; c <= 'e'; ++c) longer.push_back(std::string(len - 1, 'x') + c);
    std::uniform_int_distribution<size_t> pick(0, longer.size() - 1);
    for (int i = 0; i < 2000; ++i) text += longer[pick(rng)] + ",";

    uint32_t counter = 0;
    TermCounts counts;
    for_each_token(text, counter, counts);
    const Tokens toks = tokenize(text);
    EXPECT_EQ(counter, toks.size());
    EXPECT_EQ(counts, counts_of(toks));

    // A text tallied ahead keeps its terms' bytes itself: this one, ones that repeat a few
    // words or one (they keep far fewer bytes than the tally reserved, the last so few that
    // they fit inside the string object) and a short one, in turn in the same object.
    std::string repeats, one_word;
    for (int i = 0; i < 3000; ++i) repeats += longer[i % 7] + " ";
    for (int i = 0; i < 20000; ++i) one_word += "ab ";
    TalliedText tallied;
    for (const std::string* t : {&text, &repeats, &one_word, &words[0], &text}) {
        tallied.tally(*t);
        const Tokens expected = tokenize(*t);
        EXPECT_EQ(tallied.tokens, expected.size());
        TermCounts got;
        for (const TermCount& c : tallied.terms) {
            EXPECT_EQ(c.hash, term_hash(c.term)) << c.term;
            got[std::string(c.term)] += c.count;
        }
        EXPECT_EQ(got, counts_of(expected));
        EXPECT_EQ(got.size(), tallied.terms.size());  // each term once
    }
}

TEST(Tokenize, MatchesReferenceOnRandomText) {
    std::mt19937 rng(12345);
    for (int iter = 0; iter < 4000; ++iter) {
        const std::string s = (iter % 2) ? random_text(rng, 12) : random_ascii(rng, 24);
        const Tokens toks = tokenize(s);
        ASSERT_EQ(normalize_search_text(s), ref_normalize(s)) << s;
        ASSERT_EQ(toks, ref_tokenize(s)) << s;

        uint32_t counter = 0;
        TermCounts counts;
        for_each_token(s, counter, counts);
        ASSERT_EQ(counter, toks.size()) << s;
        ASSERT_EQ(counts, counts_of(toks)) << s;
    }
}

TEST(Tokenize, RandomBytesNeverCrashAndYieldValidUtf8) {
    std::mt19937 rng(99);
    const std::string pool = "aZ9-./<> \xC3\xA9\x80\xBF\xC0\xE0\xED\xF0\xF4\xF5\xFF";
    std::uniform_int_distribution<size_t> len(0, 64);
    std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
    std::uniform_int_distribution<int> any(0, 255);
    for (int iter = 0; iter < 5000; ++iter) {
        std::string s;
        for (size_t k = len(rng); k > 0; --k)
            s += (iter % 3 == 0) ? static_cast<char>(any(rng)) : pool[pick(rng)];
        ASSERT_TRUE(valid_utf8(normalize_search_text(s)));
        ASSERT_TRUE(valid_utf8(normalize_search_token(s)));
        const Tokens toks = tokenize(s);
        for (const auto& t : toks) ASSERT_TRUE(valid_utf8(t));
        uint32_t counter = 0;
        TermCounts counts;
        for_each_token(s, counter, counts);
        ASSERT_EQ(counter, toks.size());
        if (!toks.empty()) {
            EXPECT_TRUE(text_contains_phrase_fast(s, {toks.back()}));
        }
        within_levenshtein(s, s.substr(0, s.size() / 2), 3);
    }
}

// ---- Phrases ----

TEST(Phrase, Table) {
    struct Case { std::string text; Tokens phrase; bool want; };
    const Tokens new_york = {"new", "york"};
    const std::vector<Case> cases = {
        {"I love New-York!", new_york, true},
        {"<b>New</b> York", new_york, true},
        {"NEW YORK city", new_york, true},
        {"new jersey york", new_york, false},
        {"new yorkshire", new_york, false},
        {"york new", new_york, false},
        {"new a york", new_york, true},        // the one-letter word yields no token
        {"new new york", new_york, true},
        {"york new york", new_york, true},     // match after the ring has wrapped
        {"new", new_york, false},              // phrase longer than the text
        {"", new_york, false},
        {"new york", {}, false},
        {"ab ab ab cd", {"ab", "ab", "cd"}, true},
        {"ab ab cd ab", {"ab", "ab", "ab"}, false},
        {"version 2.0.1 released", {"version", "201", "released"}, true},
        {"Crème brûlée", {"creme", "brulee"}, true},
        {"new york", {"New", "York"}, false},  // the phrase must already be normalized
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_contains_phrase_fast(c.text, c.phrase), c.want) << c.text;
}

TEST(Phrase, EveryWindowOfTheTokensIsFound) {
    std::mt19937 rng(4242);
    for (int iter = 0; iter < 1500; ++iter) {
        const std::string s = random_text(rng, 20);
        const Tokens toks = tokenize(s);
        if (toks.empty()) continue;
        std::uniform_int_distribution<size_t> from(0, toks.size() - 1);
        const size_t a = from(rng);
        std::uniform_int_distribution<size_t> to(a + 1, toks.size());
        const Tokens window(toks.begin() + a, toks.begin() + to(rng));
        ASSERT_TRUE(text_contains_phrase_fast(s, window)) << s;
    }
}

// ---- Edit distance ----

TEST(Levenshtein, Table) {
    struct Case { std::string a, b; size_t max; bool want; };
    const std::vector<Case> cases = {
        {"flaw", "lawn", 2, true},
        {"flaw", "lawn", 1, false},
        {"é", "e", 1, true},            // code points, not bytes
        {"é", "e", 0, false},
        {"日本", "日本語", 1, true},
        {"", "", 0, true},
        {"", "abc", 3, true},
        {"abc", "", 2, false},
        {"kitten", "sitting", 3, true},
        {"kitten", "sitting", 2, false},
        {"ab", "ba", 1, false},         // a transposition is two edits
        {"ab", "ba", 2, true},
        {"abcdef", "a", 4, false},
        {"saturday", "sunday", 3, true},
        {"saturday", "sunday", 2, false},
        {"\xFF", "\xFE", 0, true},      // both malformed bytes read as U+FFFD
    };
    for (const auto& c : cases)
        EXPECT_EQ(within_levenshtein(c.a, c.b, c.max), c.want) << c.a << " / " << c.b << " " << c.max;
}

TEST(Levenshtein, EarlyExitAgreesWithFullTable) {
    auto distance = [](const std::u32string& a, const std::u32string& b) {
        std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
        for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (size_t i = 1; i <= a.size(); ++i)
            for (size_t j = 1; j <= b.size(); ++j)
                d[i][j] = std::min({d[i - 1][j - 1] + (a[i - 1] != b[j - 1]), d[i - 1][j] + 1, d[i][j - 1] + 1});
        return d[a.size()][b.size()];
    };
    auto to_utf8 = [](const std::u32string& s) {
        std::string out;
        for (char32_t c : s) {
            char buf[4];
            size_t n = 0;
            U8_APPEND_UNSAFE(buf, n, c);
            out.append(buf, n);
        }
        return out;
    };
    std::mt19937 rng(5);
    // Pure ASCII pairs take a byte path with a special case for one edit; mixed ones decode.
    for (const std::u32string alphabet : {std::u32string(U"abcé日"), std::u32string(U"abc")}) {
        std::uniform_int_distribution<size_t> len(0, 9);
        std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
        std::uniform_int_distribution<size_t> bound(0, 6);
        for (int iter = 0; iter < 5000; ++iter) {
            std::u32string a, b;
            for (size_t k = len(rng); k > 0; --k) a += alphabet[pick(rng)];
            for (size_t k = len(rng); k > 0; --k) b += alphabet[pick(rng)];
            const size_t max = bound(rng);
            ASSERT_EQ(within_levenshtein(to_utf8(a), to_utf8(b), max), distance(a, b) <= max)
                << to_utf8(a) << " / " << to_utf8(b) << " " << max;
        }
    }
}

}  // namespace
