// The boolean query language: lexer tokens, parsed trees (rendered with debug_string), the tree
// walks search relies on, and the promise that no string, however hostile, fails to parse or
// blows the stack.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/search/query.h"
#include "core/util/utf8.h"

using namespace quelvarn;

namespace {

std::string render_tokens(const std::vector<QTok>& toks) {
    std::string out;
    for (const QTok& t : toks) {
        if (!out.empty()) out.push_back(' ');
        switch (t.kind) {
            case QTok::Kind::LParen: out += "("; break;
            case QTok::Kind::RParen: out += ")"; break;
            case QTok::Kind::And: out += "AND"; break;
            case QTok::Kind::Or: out += "OR"; break;
            case QTok::Kind::Not: out += "NOT"; break;
            case QTok::Kind::Plus: out += "+"; break;
            case QTok::Kind::Minus: out += "-"; break;
            case QTok::Kind::Boost: {
                char buf[32];
                // %g trims trailing zeros, so boosts of 5.0 and 0.5 print as "^5" and "^0.5". This
                // is how the lexer table can write "fish^5." as "^5".
                snprintf(buf, sizeof buf, "^%g", static_cast<double>(t.boost));
                out += buf;
                break;
            }
            // Only Title prints as "T:". Every other field selector on a Field token prints as
            // "B:".
            case QTok::Kind::Field: out += t.field == FieldSel::Title ? "T:" : "B:"; break;
            // Word and Quoted payloads are appended raw. A phrase's inner spaces stay in the
            // output, as in "q:x y", so the single-space separator alone doesn't mark token
            // boundaries.
            case QTok::Kind::Word: out += "w:" + t.text; break;
            case QTok::Kind::Quoted: out += "q:" + t.text; break;
        }
    }
    return out;
}

// Pairs a query string with its expected token rendering. ParseCase below adds a default Occur for
// parser cases.
struct Case {
    const char* input;
    const char* expected;
};

TEST(QueryLexer, Tokens) {
    const Case cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        // '+' and '-' are prefixes only at a term start and before something that can follow.
        {"cat-dog", "w:cat-dog"},
        {"cat - dog", "w:cat w:- w:dog"},
        {"-dog +cat", "- w:dog + w:cat"},
        {"-(dog)", "- ( w:dog )"},
        {"+-cat", "+ - w:cat"},
        {"+ cat", "w:+ w:cat"},
        {"cat +", "w:cat w:+"},
        {"(+)", "( w:+ )"},
        {"(-\"x y\")", "( - q:x y )"},
        {"(cat)-dog", "( w:cat ) w:-dog"},
        {"cat\"dog\"-fish", "w:cat q:dog w:-fish"},
        {"a+b:c", "w:a+b:c"},
        // Operators are upper case only and only as whole words.
        {"AND OR NOT and Or nOT ANDY", "AND OR NOT w:and w:Or w:nOT w:ANDY"},
        // Field prefixes.
        {"title:cat", "T: w:cat"},
        {"TITLE:Cat BoDy:dog", "T: w:Cat B: w:dog"},
        {"title:", "T:"},
        {"title:\"big cat\"", "T: q:big cat"},
        {"body:(cat)", "B: ( w:cat )"},
        {"title:body:cat", "T: w:body:cat"},
        {"title:AND", "T: w:AND"},
        {"author:smith", "w:author:smith"},
        {":cat", "w::cat"},
        {"titles:cat", "w:titles:cat"},
        // Phrases and escapes.
        {"\"\"", "q:"},
        {"\"big \\\"dog\\\" cat\"", "q:big \"dog\" cat"},
        {"\"a\\\\b\"", "q:a\\b"},
        {"\"a\\xb\"", "q:axb"},
        {"\"end\\", "q:end\\"},
        {"\"open phrase", "q:open phrase"},
        {"\"a\\\xC3\xA9\"", "q:a\xC3\xA9"},
        // Boosts.
        {"cat^2", "w:cat ^2"},
        {"cat ^2", "w:cat ^2"},
        {"cat^2.5 dog^.5 fish^5.", "w:cat ^2.5 w:dog ^0.5 w:fish ^5"},
        {"cat^ dog^. fish^1.2.3 owl^x", "w:cat w:dog w:fish w:owl w:x"},
        {"cat^1e5", "w:cat ^1 w:e5"},
        {"cat^-2", "w:cat w:-2"},
        {"x^2y", "w:x ^2 w:y"},
        {"^3-cat", "^3 w:-cat"},
        // Unicode whitespace separates words; other symbols do not.
        {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\x83" "d\xC2\x85" "e", "w:a w:b w:c w:d w:e"},
        {"-\xE2\x80\x83" "cat", "w:- w:cat"},
        {"-\xC3\xA9t\xC3\xA9", "- w:\xC3\xA9t\xC3\xA9"},
        {"caf\xC3\xA9\xE2\x80\x8B" "bar", "w:caf\xC3\xA9\xE2\x80\x8B" "bar"},
        // Malformed bytes read as U+FFFD, so payloads are always valid UTF-8.
        {"ab\xFF" "cd \"x\xC3\"", "w:ab\xEF\xBF\xBD" "cd q:x\xEF\xBF\xBD"},
    };
    // The input is streamed on failure. A mismatch then names the exact query, including its
    // control or malformed bytes.
    for (const Case& c : cases) {
        EXPECT_EQ(render_tokens(lex_query(c.input)), c.expected) << "input: " << c.input;
    }
}

TEST(QueryLexer, BoostNumbersRoundToNearestAndSaturate) {
    // Expects exactly one Boost token. The checks are EXPECT rather than ASSERT, so an empty token
    // list reaches at(0). That throws std::out_of_range, which gtest reports as a failure.
    auto boost_of = [](const std::string& q) {
        auto toks = lex_query(q);
        EXPECT_EQ(toks.size(), 1u) << q;
        EXPECT_EQ(toks.at(0).kind, QTok::Kind::Boost) << q;
        return toks.at(0).boost;
    };
    EXPECT_EQ(boost_of("^0.1"), 0.1f);
    // 16777217 is 2^24+1, which float cannot hold. It lies exactly halfway between 16777216 and
    // 16777218, and round-to-nearest-even picks 16777216.
    EXPECT_EQ(boost_of("^16777217"), 16777216.0f);  // ties to even
    EXPECT_EQ(boost_of("^0"), 0.0f);
    // Sixty nines is far above the largest finite float (about 3.4e38). The lexer saturates to
    // infinity instead of rejecting the token.
    EXPECT_EQ(boost_of("^" + std::string(60, '9')), INFINITY);
    EXPECT_EQ(boost_of("^" + std::string(400, '9') + ".5"), INFINITY);
    // A fraction below the smallest float underflows to zero. Five thousand leading zeros before
    // the 3 must still give exactly 3.
    EXPECT_EQ(boost_of("^." + std::string(400, '0') + "1"), 0.0f);
    EXPECT_EQ(boost_of("^" + std::string(5000, '0') + "3"), 3.0f);
}

// occur is the default operator passed to parse_query. Cases leave it at Should unless they test
// the "default and" behaviour with Must.
struct ParseCase {
    const char* input;
    const char* expected;
    Occur occur = Occur::Should;
};

// Rendering: `+` Must, `?` Should, `-` MustNot, `t:`/`b:` field, `^n` boost, `_` Empty.
TEST(QueryParser, Trees) {
    const ParseCase cases[] = {
        {"", "_"},
        {"  \t ", "_"},
        {"cat", "cat"},
        {"Cat DOG", "(?cat ?dog)"},
        {"Cat DOG", "(+cat +dog)", Occur::Must},
        // Unbalanced parentheses.
        {"cat ) dog", "cat"},
        {"(cat dog", "(?cat ?dog)"},
        {"cat) OR dog", "cat"},
        {"() cat ( ) (()) dog", "(?cat ?dog)"},
        // Operators.
        {"cat and dog or fish", "(?cat ?and ?dog ?or ?fish)"},
        {"cat AND", "cat"},
        {"AND OR NOT", "_"},
        {"cat OR", "cat"},
        {"NOT cat", "(-cat)"},
        {"cat NOT dog", "(+cat -dog)"},
        {"cat AND NOT dog", "(+cat -dog)"},
        {"cat AND dog", "(+cat +dog)"},
        {"cat OR dog", "(?cat ?dog)"},
        {"cat OR dog", "(?cat ?dog)", Occur::Must},
        {"cat dog OR fish", "(?(?cat ?dog) ?fish)"},
        {"cat AND dog fish", "(+cat +(?dog ?fish))"},
        {"cat OR dog AND fish", "(?cat ?(+dog +fish))"},
        {"(cat OR dog) AND NOT fish", "(+(?cat ?dog) -fish)"},
        {"cat AND NOT NOT dog", "(+cat -dog)"},
        // Prefixes: any '-' wins; a lone '+' clause is the query itself, a lone '-' is not.
        {"+cat", "cat"},
        {"-cat", "(-cat)"},
        {"+-cat", "(-cat)"},
        {"-+cat", "(-cat)"},
        {"+cat dog -fish", "(+cat ?dog -fish)"},
        {"cat -(dog fish)", "(?cat -(?dog ?fish))"},
        {"- cat", "cat"},
        {"+ cat", "cat"},
        {"cat - dog", "(?cat ?dog)"},
        {"+x", "(+_)"},
        {"-!!! cat", "(-_ ?cat)"},
        {"+", "_"},
        // Words that normalize to nothing or to several tokens.
        {"x", "_"},
        {"a.b", "_"},
        {"foo-bar", "(?foo ?bar)"},
        {"foo-bar", "(+foo +bar)", Occur::Must},
        {"-foo-bar", "(-(?foo ?bar))"},
        {"+foo-bar", "(?foo ?bar)"},
        {"foo-bar^2", "(?foo ?bar)^2"},
        {"author:smith", "(?author ?smith)"},
        {":cat", "cat"},
        // Fields; the inner scope wins.
        {"TITLE:Cat", "t:cat"},
        {"body:cat title:dog", "(?b:cat ?t:dog)"},
        {"title:\"big cat\"", "t:\"big cat\""},
        {"title:(cat dog)", "(?t:cat ?t:dog)"},
        {"title:(cat body:dog)", "(?t:cat ?b:dog)"},
        {"title:(cat -dog^2)^3", "(?t:cat -t:dog^2)^3"},
        {"title:(cat (body:dog \"big owl\"))", "(?t:cat ?(?b:dog ?t:\"big owl\"))"},
        {"title:body:cat", "(?t:body ?t:cat)"},
        {"title:AND", "t:and"},
        {"title: +cat", "cat"},
        {"-title:cat", "(-t:cat)"},
        {"title:foo-bar", "(?t:foo ?t:bar)"},
        // Boosts replace, never multiply; stray boosts vanish.
        {"cat^2", "cat^2"},
        {"cat ^2", "cat^2"},
        {"(cat^3)^2", "cat^2"},
        {"(cat^3 dog)^2", "(?cat^3 ?dog)^2"},
        {"^2 cat", "cat"},
        {"x^2 cat", "cat"},
        {"cat^ dog^1.2.3", "(?cat ?dog)"},
        {"cat^0", "cat^0"},
        {"cat^99999999999999999999999999999999999999999", "cat^inf"},
        {"\"big cat\"^.5", "\"big cat\"^0.5"},
        // Phrases.
        {"\"big \\\"dog\\\" cat\"", "\"big dog cat\""},
        {"\"cat\"", "\"cat\""},
        {"\"\"", "_"},
        {"\"!!! ...\"", "_"},
        {"+\"\"", "(+_)"},
        {"\"unterminated phrase", "\"unterminated phrase\""},
        {"cat -\"big owl\"", "(?cat -\"big owl\")"},
    };
    // The failure message adds "(default and)" so the two runs of the same input can be told
    // apart.
    for (const ParseCase& c : cases) {
        EXPECT_EQ(debug_string(parse_query(c.input, c.occur)), c.expected)
            << "input: " << c.input << (c.occur == Occur::Must ? " (default and)" : "");
    }
}

TEST(QueryParser, DefaultOperator) {
    // Matching is case-insensitive but exact. Only the three letters of "and" in any case give
    // Must.
    for (const char* s : {"and", "AND", "And", "aNd"}) {
        EXPECT_EQ(default_occur_from(std::string_view(s)), Occur::Must) << s;
    }
    // Padding, prefixes, longer words and the empty string all fall back to Should, as does an
    // absent value below.
    for (const char* s : {"or", "OR", "xyz", "", "and ", " and", "an", "andd"}) {
        EXPECT_EQ(default_occur_from(std::string_view(s)), Occur::Should) << s;
    }
    EXPECT_EQ(default_occur_from(std::nullopt), Occur::Should);
}

// Builds open '(' characters, then inner, then close ')' characters. The counts may differ, which
// lets tests build unbalanced input.
std::string nested(size_t open, const std::string& inner, size_t close) {
    return std::string(open, '(') + inner + std::string(close, ')');
}

TEST(QueryParser, NestingIsBoundedAndSkipsOnlyTheTooDeepGroup) {
    // 128 levels still parse to the bare term. Unclosed groups behave the same as closed ones, as
    // the next line shows.
    EXPECT_EQ(debug_string(parse_query(nested(128, "cat", 128), Occur::Should)), "cat");
    EXPECT_EQ(debug_string(parse_query(nested(128, "cat", 0), Occur::Should)), "cat");
    // One more level makes the group too deep, and the whole query becomes Empty.
    EXPECT_EQ(debug_string(parse_query(nested(129, "cat", 129), Occur::Should)), "_");
    // The skipped group ends at its own ')': what follows it, inside and outside, still parses.
    EXPECT_EQ(debug_string(parse_query(nested(200, "cat", 200) + " dog", Occur::Should)), "dog");
    // 128 outer groups plus one inner group put cat at depth 129, so only that innermost group is
    // skipped. dog, at depth 128, and owl, outside every group, survive.
    EXPECT_EQ(debug_string(parse_query(nested(128, nested(1, "cat", 1) + " dog", 128) + " owl",
                                       Occur::Should)),
              "(?dog ?owl)");
    // The field prefix and the ^2 boost attach to the skipped group, so they vanish with it and
    // nothing remains.
    EXPECT_EQ(debug_string(parse_query("title:" + nested(129, "cat", 129) + "^2", Occur::Should)),
              "_");

    // Hostile depth: no stack overflow, linear work.
    EXPECT_EQ(debug_string(parse_query(nested(100000, "cat", 100000), Occur::Should)), "_");
    EXPECT_EQ(debug_string(parse_query(nested(100000, "cat", 0), Occur::Must)), "_");
    // An unclosed chain of 100000 "-(cat OR " groups. The only requirement is that parsing returns
    // without throwing.
    std::string chain;
    for (int i = 0; i < 100000; ++i) chain += "-(cat OR ";
    EXPECT_NO_THROW(parse_query(chain, Occur::Should));
}

TEST(QueryTree, ScoreLeavesMultiplyBoostsAndFlipUnderProhibition) {
    // cat^2 inside a group boosted 3 gives 6, and each phrase word gets the group's 3. dog sits
    // under one prohibition and is dropped. fish sits under two, so it counts as positive again
    // with its own boost of 4.
    const BoolQuery q = parse_query("(cat^2 \"big owl\")^3 -(dog -title:fish^4)", Occur::Should);
    std::vector<ScoreLeaf> leaves;
    // false means the top level starts unprohibited, and 1.0 is the starting multiplier.
    collect_score_leaves(q, false, leaves, 1.0f);
    std::string got;
    for (const auto& l : leaves) {
        // std::to_string prints six decimals, and substr(0, 4) keeps "6.00". A weight of 10 or
        // more would lose a digit here.
        got += (l.field == FieldSel::Title ? "t:" : l.field == FieldSel::Body ? "b:" : "") +
               l.term + "=" + std::to_string(l.weight).substr(0, 4) + " ";
    }
    EXPECT_EQ(got, "cat=6.00 big=3.00 owl=3.00 t:fish=4.00 ");

    // Duplicates are kept for the caller to merge; a negated top call yields only the
    // doubly prohibited leaves.
    leaves.clear();
    // Starting prohibited flips every clause. Both cat leaves become prohibited and are dropped,
    // while -dog becomes positive with weight 0.5 times its boost of 1.
    collect_score_leaves(parse_query("cat cat^2 -dog", Occur::Should), true, leaves, 0.5f);
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0].term, "dog");
    EXPECT_EQ(leaves[0].weight, 0.5f);
    leaves.clear();
    // Both cat leaves are returned unmerged: weight 1 first, then 2.
    collect_score_leaves(parse_query("cat cat^2", Occur::Should), false, leaves, 1.0f);
    ASSERT_EQ(leaves.size(), 2u);
    EXPECT_EQ(leaves[1].weight, 2.0f);
}

TEST(QueryTree, InfiniteBoostTimesZeroIsZeroNotNaN) {
    // The outer boost is infinite. Multiplying it by cat's 0 would give NaN in IEEE arithmetic,
    // yet cat's leaf must be exactly 0, while dog's becomes infinity.
    const BoolQuery q =
        parse_query("(cat^0 dog)^" + std::string(60, '9'), Occur::Should);
    std::vector<ScoreLeaf> leaves;
    collect_score_leaves(q, false, leaves, 1.0f);
    ASSERT_EQ(leaves.size(), 2u);
    EXPECT_EQ(leaves[0].weight, 0.0f);
    EXPECT_EQ(leaves[1].weight, INFINITY);
}

TEST(QueryTree, HasPhrase) {
    // A phrase counts even under one or two prohibitions or inside nested field scopes. An empty
    // phrase parses to Empty, so it does not count.
    const std::pair<const char*, bool> cases[] = {
        {"cat dog", false},      {"\"cat\"", true},          {"cat -\"big owl\"", true},
        {"-(cat -(\"big owl\"))", true}, {"\"\" cat", false}, {"title:(cat (dog \"owl\"))", true},
        {"", false},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(bool_query_has_phrase(parse_query(input, Occur::Should)), expected) << input;
    }
}

TEST(QueryTree, ApplyFieldKeepsInnerScopesBoostsAndOccurs) {
    BoolQuery q = parse_query("cat body:dog^2 -\"big owl\"", Occur::Should);
    // Applying Both leaves the tree unchanged. Applying Title scopes only unscoped leaves:
    // body:dog keeps its field, and boosts and occurs stay as they were.
    EXPECT_EQ(debug_string(apply_field(q, FieldSel::Both)), debug_string(q));
    EXPECT_EQ(debug_string(apply_field(q, FieldSel::Title)),
              "(?t:cat ?b:dog^2 -t:\"big owl\")");
    EXPECT_EQ(debug_string(apply_field(BoolQuery::empty(), FieldSel::Title)), "_");
}

TEST(QueryPhrases, ExtractKeepsMultiWordQuotedPhrases) {
    using P = std::vector<std::vector<std::string>>;
    // Single-word and empty phrases are dropped. Kept phrases are lowercased and split into words,
    // escaped quotes are removed, and an unterminated phrase after a field prefix still counts.
    EXPECT_EQ(extract_quoted_phrases("big cat"), P{});
    EXPECT_EQ(extract_quoted_phrases("\"cat\" \"\" \"!!\""), P{});
    EXPECT_EQ(extract_quoted_phrases("x \"Big Cat\" y \"the \\\"old\\\" owl\" title:\"sly fox"),
              (P{{"big", "cat"}, {"the", "old", "owl"}, {"sly", "fox"}}));
    // A hyphenated word inside quotes splits into two words, matching how the parser splits
    // foo-bar.
    EXPECT_EQ(extract_quoted_phrases("\"foo-bar\""), (P{{"foo", "bar"}}));
}

// Every string parses: random mixes of the language's pieces, control characters, stray and
// malformed UTF-8 bytes. Checks the shapes search depends on rather than exact trees.
void check_tree(const BoolQuery& q, size_t depth) {
    // Recursion depth is checked against a bound derived from kMaxQueryNesting. Random input
    // therefore can't yield trees much deeper than the nesting limit allows.
    ASSERT_LT(depth, 4u * kMaxQueryNesting + 8);
    // Infinite boosts are allowed, but NaN and negative ones are not.
    ASSERT_FALSE(std::isnan(q.boost));
    ASSERT_GE(q.boost, 0.0f);
    switch (q.kind) {
        case BoolQuery::Kind::Term:
            // Term text must be non-empty and valid UTF-8, even when the input held stray or
            // malformed bytes.
            ASSERT_FALSE(q.text.empty());
            ASSERT_TRUE(utf8_valid(q.text));
            break;
        case BoolQuery::Kind::Phrase:
            // Phrase: at least one term, and no empty terms.
            ASSERT_FALSE(q.terms.empty());
            for (const auto& t : q.terms) ASSERT_FALSE(t.empty());
            break;
        case BoolQuery::Kind::Bool:
            // A Bool node with no clauses should have collapsed to Empty.
            ASSERT_FALSE(q.clauses.empty());
            for (const auto& c : q.clauses) {
                // Only a '+' or '-' prefix keeps an Empty clause alive.
                if (c.query.is_empty()) ASSERT_NE(c.occur, Occur::Should);
                check_tree(c.query, depth + 1);
            }
            break;
        case BoolQuery::Kind::Empty:
            break;
    }
}

TEST(QueryFuzz, RandomStringsAlwaysParse) {
    const std::vector<std::string> pieces = {
        "(", ")", "\"", "\\", "^", "^2", "^.5", "^1.2.3", "^", "+", "-", ":", " ", "\t", "\n",
        "AND", "OR", "NOT", "and", "title:", "body:", "TITLE:", "cat", "dog", "foo-bar", "x",
        "\xC2\xA0", "\xE3\x80\x80", "\xC3\xA9t\xC3\xA9", "\xFF", "\xC3", "\xED\xA0\x80", std::string("\0", 1),
        "\x01", "\x7F", "<b>", "9999999999999999999999999999999999999999999"};
    // The fixed seed makes every run generate the same 20000 strings, so a failing input
    // reproduces.
    std::mt19937 rng(12345);
    for (int iter = 0; iter < 20000; ++iter) {
        std::string q;
        // Each string is built from 0 to 23 random pieces.
        const int n = static_cast<int>(rng() % 24);
        for (int i = 0; i < n; ++i) {
            // One pick in five is a raw random byte instead of a language piece. This injects
            // malformed UTF-8 and control characters.
            if (rng() % 5 == 0) {
                q.push_back(static_cast<char>(rng() & 0xFF));
            } else {
                q += pieces[rng() % pieces.size()];
            }
        }
        for (const QTok& t : lex_query(q)) {
            ASSERT_TRUE(utf8_valid(t.text)) << q;
            // A NaN boost compares false with >=, so this check also rejects NaN.
            if (t.kind == QTok::Kind::Boost) ASSERT_TRUE(t.boost >= 0.0f) << q;
        }
        // Each string is parsed under both default operators, since they build different trees.
        for (Occur occur : {Occur::Should, Occur::Must}) {
            const BoolQuery tree = parse_query(q, occur);
            check_tree(tree, 0);
            std::vector<ScoreLeaf> leaves;
            collect_score_leaves(tree, false, leaves, 1.0f);
            // Leaf weights must never be NaN, even when an infinite boost multiplies a zero one.
            for (const auto& l : leaves) ASSERT_FALSE(std::isnan(l.weight)) << q;
            (void)bool_query_has_phrase(tree);
            (void)debug_string(apply_field(tree, FieldSel::Body));
        }
        (void)extract_quoted_phrases(q);
    }
}

}  // namespace
