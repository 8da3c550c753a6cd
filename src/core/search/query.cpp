// Lexer, parser and tree walks of the boolean query language (see query.h).
#include "core/search/query.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "core/text/tokenizer.h"
#include "core/util/utf8.h"

namespace quelvarn {

BoolQuery BoolQuery::term(FieldSel field, std::string token, float boost) {
    BoolQuery q;
    q.kind = Kind::Term;
    q.field = field;
    q.boost = boost;
    q.text = std::move(token);
    return q;
}

BoolQuery BoolQuery::phrase(FieldSel field, std::vector<std::string> tokens, float boost) {
    BoolQuery q;
    q.kind = Kind::Phrase;
    q.field = field;
    q.boost = boost;
    q.terms = std::move(tokens);
    return q;
}

BoolQuery BoolQuery::boolean(std::vector<BoolClause> clauses, float boost) {
    BoolQuery q;
    q.kind = Kind::Bool;
    q.boost = boost;
    q.clauses = std::move(clauses);
    return q;
}

// ---------------------------------------------------------------------------------------------
// Lexer

namespace {

// Unicode White_Space, spelled out: the set is small and fixed, and the lexer must not depend
// on a locale or pay for a table lookup on every ASCII byte.
bool is_query_space(char32_t c) {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Only `a` is folded, and only its ASCII capitals, so `lower` must already be lowercase: ("TiTle",
// "title") is true, ("title", "Title") is false.
bool ascii_iequals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// A run of ASCII digits and points read as a float, or nothing when it is not one number.
// Correct rounding comes from from_chars; it reports out-of-range instead of saturating, and
// only a run with a non-zero integer part can overflow, so that decides between +inf and 0.
std::optional<float> parse_boost(std::string_view run) {
    // Runs with two or more points, and runs made only of points (the empty run included, where
    // size and point count are both 0), are not numbers: "", "." and "1.2.3" all give nothing.
    size_t points = 0;
    for (char c : run) points += (c == '.');
    if (points > 1 || run.size() == points) return std::nullopt;
    float value = 0.0f;
    auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
    // On this error from_chars leaves `value` untouched, so the result comes from the digits: "1"
    // and fifty zeros has a non-zero integer digit and gives +inf, while "0." with fifty zeros and
    // a 1 underflows and gives 0.
    if (ec == std::errc::result_out_of_range) {
        bool big = false;
        for (char c : run) {
            if (c == '.') break;
            if (c != '0') big = true;
        }
        return big ? std::numeric_limits<float>::infinity() : 0.0f;
    }
    if (ec != std::errc() || ptr != run.data() + run.size()) return std::nullopt;
    return value;
}

// Single pass: `i` is the byte offset into `s`, each handler leaves it just past what it consumed,
// and tokens are appended to `out` in input order. `s` is only a view, so its text must outlive
// run().
struct Lexer {
    std::string_view s;
    size_t i = 0;
    std::vector<QTok> out;

    // Code point at `at` without consuming it; sets `len` to its byte length.
    char32_t peek(size_t at, size_t& len) const {
        size_t j = at;
        char32_t c = utf8_next(s, j);
        len = j - at;
        return c;
    }

    // For payload-free kinds; the parser reads boost, field and text only on Boost, Field, Word
    // and Quoted tokens.
    void push(QTok::Kind kind) { out.push_back(QTok{kind, 0.0f, FieldSel::Both, {}}); }

    void quoted() {
        ++i;  // opening quote
        std::string text;
        while (i < s.size()) {
            const char b = s[i];
            if (b == '"') {
                ++i;
                break;
            }
            if (b == '\\' && i + 1 < s.size()) {
                // The escaped character is taken whole, whatever its length.
                size_t len = 0;
                peek(i + 1, len);
                text.append(s.substr(i + 1, len));
                i += 1 + len;
                continue;
            }
            text.push_back(b);
            ++i;
        }
        out.push_back(QTok{QTok::Kind::Quoted, 0.0f, FieldSel::Both, std::move(text)});
    }

    // When the run after '^' is not a number, '^' and run vanish without a token: in `cat^x` the
    // `x` is then lexed as a word, and in `cat^1.2.3` nothing of `^1.2.3` is left.
    void boost() {
        ++i;  // '^'
        const size_t start = i;
        while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
        if (auto v = parse_boost(s.substr(start, i - start))) {
            out.push_back(QTok{QTok::Kind::Boost, *v, FieldSel::Both, {}});
        }
    }

    // A word ends only at whitespace, a quote, a parenthesis or '^', so '+', '-' and ':' inside it
    // are kept and `title:"big cat"` lexes as Field then Quoted.
    void word() {
        const size_t start = i;
        while (i < s.size()) {
            const char b = s[i];
            if (b == '"' || b == '(' || b == ')' || b == '^') break;
            size_t len = 0;
            const char32_t c = peek(i, len);
            if (is_query_space(c)) break;
            i += len;
        }
        const std::string_view w = s.substr(start, i - start);
        if (w == "AND") return push(QTok::Kind::And);
        if (w == "OR") return push(QTok::Kind::Or);
        if (w == "NOT") return push(QTok::Kind::Not);
        const size_t colon = w.find(':');
        // colon > 0 keeps `:cat` a plain word. Only title and body, in any ASCII case, become a
        // Field; `url:x` falls through and stays one Word, colon included. Operators above are
        // case-sensitive, so `and` is a word.
        if (colon != std::string_view::npos && colon > 0) {
            const std::string_view name = w.substr(0, colon);
            FieldSel field = FieldSel::Both;
            if (ascii_iequals(name, "title")) field = FieldSel::Title;
            else if (ascii_iequals(name, "body")) field = FieldSel::Body;
            if (field != FieldSel::Both) {
                out.push_back(QTok{QTok::Kind::Field, 0.0f, field, {}});
                const std::string_view rest = w.substr(colon + 1);
                // `title:` with nothing after it yields a lone Field, which then scopes the next
                // primary, such as a group or a phrase.
                if (!rest.empty()) {
                    out.push_back(QTok{QTok::Kind::Word, 0.0f, FieldSel::Both, std::string(rest)});
                }
                return;
            }
        }
        out.push_back(QTok{QTok::Kind::Word, 0.0f, FieldSel::Both, std::string(w)});
    }

    // at_term_start holds at the start and after whitespace, '(' or a sign; only there, and only
    // when followed by a character other than ')' or whitespace, does '+' or '-' become a sign
    // token. `+-cat` gives Plus, Minus, Word; `a-b`, `"x"-y`, `- cat` and a trailing `-` keep the
    // sign inside a word.
    void run() {
        bool at_term_start = true;
        while (i < s.size()) {
            size_t len = 0;
            const char32_t c = peek(i, len);
            if (is_query_space(c)) {
                i += len;
                at_term_start = true;
                continue;
            }
            switch (c) {
                case '"':
                    quoted();
                    at_term_start = false;
                    continue;
                case '(':
                    push(QTok::Kind::LParen);
                    ++i;
                    at_term_start = true;
                    continue;
                case ')':
                    push(QTok::Kind::RParen);
                    ++i;
                    at_term_start = false;
                    continue;
                case '^':
                    boost();
                    at_term_start = false;
                    continue;
                case '+':
                case '-':
                    if (at_term_start && i + 1 < s.size()) {
                        size_t next_len = 0;
                        const char32_t next = peek(i + 1, next_len);
                        if (next != ')' && !is_query_space(next)) {
                            push(c == '+' ? QTok::Kind::Plus : QTok::Kind::Minus);
                            ++i;
                            at_term_start = true;
                            continue;
                        }
                    }
                    break;
                default:
                    break;
            }
            // No case consumed this character, and word() never stops on its first code point
            // here, so every pass of the loop advances `i`.
            word();
            at_term_start = false;
        }
    }
};

}  // namespace

// The tokens own their text, so nothing returned points into `clean` once it is destroyed.
std::vector<QTok> lex_query(std::string_view text) {
    // Lexing a well-formed copy keeps every Word and Quoted payload valid UTF-8, so nothing
    // downstream has to think about stray bytes. Queries from Python are valid already.
    if (!utf8_valid(text)) {
        const std::string clean = utf8_lossy(text);
        Lexer lx{clean, 0, {}};
        lx.run();
        return std::move(lx.out);
    }
    Lexer lx{text, 0, {}};
    lx.run();
    return std::move(lx.out);
}

// ---------------------------------------------------------------------------------------------
// Parser

QParser::QParser(std::vector<QTok> tokens, Occur default_occur)
    : toks_(std::move(tokens)), default_occur_(default_occur) {}

bool QParser::at(QTok::Kind kind) const { return pos_ < toks_.size() && toks_[pos_].kind == kind; }

// Lowest precedence. Empty alternatives are dropped, so `OR cat OR` is just cat; one alternative
// comes back bare, two or more become a Bool of Should clauses.
BoolQuery QParser::parse_or() {
    std::vector<BoolQuery> alternatives;
    BoolQuery first = parse_and();
    if (!first.is_empty()) alternatives.push_back(std::move(first));
    while (at(QTok::Kind::Or)) {
        ++pos_;
        BoolQuery next = parse_and();
        if (!next.is_empty()) alternatives.push_back(std::move(next));
    }
    if (alternatives.empty()) return BoolQuery::empty();
    if (alternatives.size() == 1) return std::move(alternatives.front());
    std::vector<BoolClause> clauses;
    clauses.reserve(alternatives.size());
    for (auto& q : alternatives) clauses.push_back(BoolClause{Occur::Should, std::move(q)});
    return BoolQuery::boolean(std::move(clauses));
}

// The first sequence is required; `AND x` adds x as Must, `AND NOT x` and bare `NOT x` add it as
// MustNot, so `cat NOT dog` gives (+cat -dog). Each loop turn consumes an operator, and an empty
// operand after it is dropped.
BoolQuery QParser::parse_and() {
    std::vector<BoolClause> clauses;
    BoolQuery first = parse_seq();
    if (!first.is_empty()) clauses.push_back(BoolClause{Occur::Must, std::move(first)});
    while (pos_ < toks_.size()) {
        Occur occur;
        if (at(QTok::Kind::And)) {
            ++pos_;
            occur = Occur::Must;
            if (at(QTok::Kind::Not)) {
                ++pos_;
                occur = Occur::MustNot;
            }
        } else if (at(QTok::Kind::Not)) {
            ++pos_;
            occur = Occur::MustNot;
        } else {
            break;
        }
        BoolQuery next = parse_seq();
        if (!next.is_empty()) clauses.push_back(BoolClause{occur, std::move(next)});
    }
    if (clauses.empty()) return BoolQuery::empty();
    // Only a lone Must is unwrapped; a lone MustNot (`NOT dog`) stays a one-clause Bool so the
    // prohibition survives.
    if (clauses.size() == 1 && clauses.front().occur == Occur::Must) {
        return std::move(clauses.front().query);
    }
    return BoolQuery::boolean(std::move(clauses));
}

// Adjacent clauses without operators: a sign sets the occur, otherwise the parser's default does,
// so with default Should `+cat -dog fish` gives (+cat -dog ?fish). ')' and the word operators are
// left to the callers.
BoolQuery QParser::parse_seq() {
    std::vector<BoolClause> clauses;
    while (pos_ < toks_.size()) {
        const QTok::Kind k = toks_[pos_].kind;
        if (k == QTok::Kind::RParen || k == QTok::Kind::And || k == QTok::Kind::Or ||
            k == QTok::Kind::Not) {
            break;
        }
        // Every clause consumes at least one token: a prefix, a field, a primary, or (when
        // nothing else is there) the boost. That is what keeps this loop finite.
        std::optional<Occur> prefix;
        while (at(QTok::Kind::Plus) || at(QTok::Kind::Minus)) {
            // Any '-' in the run wins over '+', in either order.
            if (toks_[pos_].kind == QTok::Kind::Minus) prefix = Occur::MustNot;
            else if (prefix != Occur::MustNot) prefix = Occur::Must;
            ++pos_;
        }
        FieldSel field = FieldSel::Both;
        if (at(QTok::Kind::Field)) field = toks_[pos_++].field;
        BoolQuery primary = parse_primary(field);
        if (at(QTok::Kind::Boost)) {
            // Replaces, never multiplies: `(cat^3)^2` is cat at 2.
            if (!primary.is_empty()) primary.boost = toks_[pos_].boost;
            ++pos_;
        }
        // An unsigned empty primary adds nothing, but a signed one is kept: `+()` leaves a Must
        // clause whose query is Empty.
        if (!prefix && primary.is_empty()) continue;
        clauses.push_back(BoolClause{prefix.value_or(default_occur_), std::move(primary)});
    }
    if (clauses.empty()) return BoolQuery::empty();
    // A lone Must or Should that is not Empty comes back bare: `cat` parses to cat, not (?cat).
    if (clauses.size() == 1 && clauses.front().occur != Occur::MustNot &&
        !clauses.front().query.is_empty()) {
        return std::move(clauses.front().query);
    }
    return BoolQuery::boolean(std::move(clauses));
}

// A Field scope passed in is set on a term or phrase at construction and pushed into a group by
// apply_field.
BoolQuery QParser::parse_primary(FieldSel field) {
    if (pos_ >= toks_.size()) return BoolQuery::empty();
    QTok& tok = toks_[pos_];
    switch (tok.kind) {
        case QTok::Kind::Word: {
            ++pos_;
            std::vector<std::string> tokens = tokenize(tok.text);
            if (tokens.empty()) return BoolQuery::empty();
            if (tokens.size() == 1) return BoolQuery::term(field, std::move(tokens.front()));
            // A word the tokenizer splits (foo-bar) combines its parts with the default
            // operator; the clause's own prefix applies to the group as a whole.
            std::vector<BoolClause> parts;
            parts.reserve(tokens.size());
            for (auto& t : tokens) {
                parts.push_back(BoolClause{default_occur_, BoolQuery::term(field, std::move(t))});
            }
            return BoolQuery::boolean(std::move(parts));
        }
        case QTok::Kind::Quoted: {
            ++pos_;
            std::vector<std::string> tokens = tokenize(tok.text);
            if (tokens.empty()) return BoolQuery::empty();
            // A quoted single word still becomes a one-term Phrase, not a Term; a quote that
            // tokenizes to nothing gives Empty.
            return BoolQuery::phrase(field, std::move(tokens));
        }
        case QTok::Kind::LParen: {
            ++pos_;
            BoolQuery inner;
            // depth_ counts the groups being parsed; a group that would go past kMaxQueryNesting
            // is skipped and leaves `inner` Empty.
            if (depth_ + 1 <= kMaxQueryNesting) {
                ++depth_;
                inner = parse_or();
                --depth_;
                if (at(QTok::Kind::RParen)) ++pos_;  // a missing ')' closes at the end
            } else {
                // Too deep to recurse into: skip to the matching ')' by counting, without
                // descending, so hostile nesting costs a loop and not the stack.
                size_t open = 1;
                // Stops after the matching ')' or at the end of the tokens, so an unclosed deep
                // group swallows the rest of the query.
                while (pos_ < toks_.size() && open > 0) {
                    const QTok::Kind k = toks_[pos_++].kind;
                    if (k == QTok::Kind::LParen) ++open;
                    else if (k == QTok::Kind::RParen) --open;
                }
            }
            // With default Should, `title:(cat body:dog)` gives (?t:cat ?b:dog): the leaf already
            // scoped to body keeps its field.
            return apply_field(std::move(inner), field);
        }
        default:
            // Not a primary (an operator, a stray boost or field): leave it for the caller.
            return BoolQuery::empty();
    }
}

Occur default_occur_from(std::optional<std::string_view> default_operator) {
    if (default_operator && ascii_iequals(*default_operator, "and")) return Occur::Must;
    return Occur::Should;
}

BoolQuery parse_query(std::string_view text, Occur default_occur) {
    std::vector<QTok> toks = lex_query(text);
    if (toks.empty()) return BoolQuery::empty();
    QParser parser(std::move(toks), default_occur);
    return parser.parse_or();
}

// ---------------------------------------------------------------------------------------------
// Tree walks. Recursion here is bounded by the parser's nesting limit.

BoolQuery apply_field(BoolQuery query, FieldSel field) {
    if (field == FieldSel::Both) return query;
    switch (query.kind) {
        case BoolQuery::Kind::Term:
        case BoolQuery::Kind::Phrase:
            if (query.field == FieldSel::Both) query.field = field;
            break;
        case BoolQuery::Kind::Bool:
            for (auto& c : query.clauses) c.query = apply_field(std::move(c.query), field);
            break;
        case BoolQuery::Kind::Empty:
            break;
    }
    return query;
}

namespace {

// Query boosts can be +inf (a huge `^` number) or 0, and inf x 0 is NaN; a NaN weight would
// poison every score it touches and break the ordering of results. A zero boost means "adds
// nothing", so that product is taken as 0.
float leaf_weight(float weight, float boost) {
    const float w = weight * boost;
    return std::isnan(w) ? 0.0f : w;
}

}  // namespace

// `weight` is the product of the Bool boosts above; a leaf multiplies in its own boost. `negated`
// flips at each MustNot, so in (+cat -(-dog))^2 both cat and dog get weight 2. Duplicates are not
// merged here.
void collect_score_leaves(const BoolQuery& query, bool negated, std::vector<ScoreLeaf>& leaves,
                          float weight) {
    switch (query.kind) {
        case BoolQuery::Kind::Term:
            if (!negated) leaves.push_back(ScoreLeaf{query.field, query.text, leaf_weight(weight, query.boost)});
            break;
        case BoolQuery::Kind::Phrase:
            if (!negated) {
                const float w = leaf_weight(weight, query.boost);
                // Each phrase word is its own leaf with the phrase's weight; a word repeated in
                // the phrase yields repeated leaves.
                for (const auto& t : query.terms) leaves.push_back(ScoreLeaf{query.field, t, w});
            }
            break;
        case BoolQuery::Kind::Bool: {
            // The boost is applied even to a negated Bool, since a nested MustNot can turn its
            // leaves back on.
            const float w = leaf_weight(weight, query.boost);
            for (const auto& c : query.clauses) {
                collect_score_leaves(c.query, negated != (c.occur == Occur::MustNot), leaves, w);
            }
            break;
        }
        case BoolQuery::Kind::Empty:
            break;
    }
}

// A quoted single word is a one-term Phrase, so `"cat"` counts here although
// extract_quoted_phrases drops it.
bool bool_query_has_phrase(const BoolQuery& query) {
    switch (query.kind) {
        case BoolQuery::Kind::Phrase:
            return true;
        case BoolQuery::Kind::Bool:
            for (const auto& c : query.clauses) {
                if (bool_query_has_phrase(c.query)) return true;
            }
            return false;
        default:
            return false;
    }
}

// Skipping the lexer changes no result: it makes a Quoted token only where the text has a '"'
// byte.
std::vector<std::vector<std::string>> extract_quoted_phrases(std::string_view query) {
    std::vector<std::vector<std::string>> phrases;
    // Most queries have no quote at all; skip the lexer for them.
    if (query.find('"') == std::string_view::npos) return phrases;
    // Every Quoted token counts, whether it follows '-', sits under NOT or lies inside a group;
    // operators and nesting play no part.
    for (const QTok& tok : lex_query(query)) {
        if (tok.kind != QTok::Kind::Quoted) continue;
        std::vector<std::string> tokens = tokenize(tok.text);
        // `"big cat"` is kept as [big, cat]; `"cat"` and `""` are dropped.
        if (tokens.size() >= 2) phrases.push_back(std::move(tokens));
    }
    return phrases;
}

// ---------------------------------------------------------------------------------------------
// Debug rendering

namespace {

// A boost of exactly 1 is left out; others use to_chars' shortest round-trip form, so 1.5 renders
// as ^1.5 and an infinite boost as ^inf.
void render_boost(std::string& out, float boost) {
    if (boost == 1.0f) return;
    char buf[32];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, boost);
    out.push_back('^');
    if (ec == std::errc()) out.append(buf, ptr);
}

void render_field(std::string& out, FieldSel field) {
    if (field == FieldSel::Title) out += "t:";
    else if (field == FieldSel::Body) out += "b:";
}

// Empty returns early, so `_` never carries a boost; every other node, a Bool included, has its
// boost after it, as in `(+cat -dog)^2`.
void render(std::string& out, const BoolQuery& q) {
    switch (q.kind) {
        case BoolQuery::Kind::Empty:
            out.push_back('_');
            return;
        case BoolQuery::Kind::Term:
            render_field(out, q.field);
            out += q.text;
            break;
        case BoolQuery::Kind::Phrase:
            render_field(out, q.field);
            out.push_back('"');
            for (size_t i = 0; i < q.terms.size(); ++i) {
                if (i) out.push_back(' ');
                out += q.terms[i];
            }
            out.push_back('"');
            break;
        case BoolQuery::Kind::Bool:
            out.push_back('(');
            for (size_t i = 0; i < q.clauses.size(); ++i) {
                if (i) out.push_back(' ');
                const Occur o = q.clauses[i].occur;
                out.push_back(o == Occur::Must ? '+' : o == Occur::MustNot ? '-' : '?');
                render(out, q.clauses[i].query);
            }
            out.push_back(')');
            break;
    }
    render_boost(out, q.boost);
}

}  // namespace

std::string debug_string(const BoolQuery& query) {
    std::string out;
    render(out, query);
    return out;
}

}  // namespace quelvarn
