// The query-string language of boolean search: a lexer (string to QTok), a recursive-descent
// parser (QTok list to BoolQuery) and the few walks over the tree that search needs (field
// scoping, score leaves, "is there a phrase"). The plain and BM25 searches reuse the lexer to
// pull quoted phrases out of their query strings, so quoting and escaping mean the same thing
// everywhere.
//
// There are no syntax errors: every string parses, and the worst a malformed query can do is
// parse to Empty. Words and phrases go through `tokenize`, so every term in a tree is exactly
// one index token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvarn {

// Where a term is matched. Both = no field named: title and body.
enum class FieldSel : uint8_t { Both, Title, Body };

// The role of a clause inside a Bool.
enum class Occur : uint8_t { Must, Should, MustNot };

// One lexer token. Only the members of its kind are meaningful.
struct QTok {
    enum class Kind : uint8_t {
        LParen,
        RParen,
        And,
        Or,
        Not,
        Plus,    // '+' in prefix position
        Minus,   // '-' in prefix position
        Boost,   // '^' and a number: `boost`
        Field,   // "title:" / "body:": `field`
        Word,    // a bare word, raw: `text`
        Quoted,  // a phrase with escapes resolved (possibly empty): `text`
    };
    Kind kind;
    float boost = 0.0f;
    FieldSel field = FieldSel::Both;
    std::string text;
};

struct BoolClause;

// A parsed query. A tree owns all of its children and strings; it is built once per query.
struct BoolQuery {
    enum class Kind : uint8_t { Empty, Term, Phrase, Bool };
    Kind kind = Kind::Empty;
    FieldSel field = FieldSel::Both;   // Term, Phrase
    float boost = 1.0f;                // Term, Phrase, Bool
    std::string text;                  // Term: one normalized token
    std::vector<std::string> terms;    // Phrase: normalized tokens in order, at least one
    std::vector<BoolClause> clauses;   // Bool

    static BoolQuery empty();
    static BoolQuery term(FieldSel field, std::string token, float boost = 1.0f);
    static BoolQuery phrase(FieldSel field, std::vector<std::string> tokens, float boost = 1.0f);
    static BoolQuery boolean(std::vector<BoolClause> clauses, float boost = 1.0f);

    bool is_empty() const { return kind == Kind::Empty; }
};

struct BoolClause {
    Occur occur;
    BoolQuery query;
};

// Defined once BoolClause is complete: building the empty tree instantiates the clause list's
// destructor, which some compilers refuse over an incomplete element type.
inline BoolQuery BoolQuery::empty() { return {}; }

// A term that contributes to the score, with the product of every boost above it.
struct ScoreLeaf {
    FieldSel field;
    std::string term;
    float weight;
};

// Groups nested deeper than this are skipped whole, which bounds the parser's recursion (and
// the depth of every tree it builds) no matter what the query string holds.
inline constexpr int kMaxQueryNesting = 128;

// The tokens of `text` in input order. Never fails; malformed UTF-8 reads as U+FFFD.
std::vector<QTok> lex_query(std::string_view text);

// Parser state over one token list. Build it, call parse_or() once.
class QParser {
public:
    QParser(std::vector<QTok> tokens, Occur default_occur);

    // The whole query. Tokens left after it returns (an unmatched top-level ')') are ignored.
    BoolQuery parse_or();

private:
    BoolQuery parse_and();
    BoolQuery parse_seq();
    BoolQuery parse_primary(FieldSel field);
    bool at(QTok::Kind kind) const;

    std::vector<QTok> toks_;
    size_t pos_ = 0;
    int depth_ = 0;
    Occur default_occur_;
};

// `and` in any ASCII case gives Must; anything else (absent, "or", garbage) gives Should.
Occur default_occur_from(std::optional<std::string_view> default_operator);

// lex_query + QParser::parse_or, with Empty for a query without tokens.
BoolQuery parse_query(std::string_view text, Occur default_occur);

// Pushes a field scope down to every Term and Phrase that has none of its own (the inner scope
// wins). Both leaves the query unchanged.
BoolQuery apply_field(BoolQuery query, FieldSel field);

// Appends the score leaves of `query`. Prohibited clauses contribute nothing, but a prohibited
// clause inside a prohibited clause counts again. Top-level call: negated false, weight 1.0.
void collect_score_leaves(const BoolQuery& query, bool negated, std::vector<ScoreLeaf>& leaves,
                          float weight);

// True when a Phrase occurs anywhere in the tree, prohibited clauses included.
bool bool_query_has_phrase(const BoolQuery& query);

// The quoted phrases of a plain or BM25 query string, tokenized; phrases of fewer than two
// tokens are dropped (a quoted single word is just a word).
std::vector<std::vector<std::string>> extract_quoted_phrases(std::string_view query);

// Compact one-line rendering for tests and diagnostics: `cat`, `t:cat^2`, `b:"big cat"`,
// `(+cat -dog ?fish)^1.5`, `_` for Empty. Occurs: + Must, ? Should, - MustNot.
std::string debug_string(const BoolQuery& query);

}  // namespace quelvarn
