// The JSON value type: parsing into exact numbers and sorted objects, the compact writer,
// number conversions, and the errors hostile or broken input gets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json/json_value.h"

using namespace quelvarn;

namespace {

// Parses and writes the value back in compact form. A parse failure comes back as "ERROR: " plus
// the message, so EXPECT_EQ shows the message in its mismatch instead of reading a value that is
// not there.
std::string roundtrip(std::string_view text) {
    Result<JsonValue> r = parse_json(text);
    if (!r.is_ok()) return "ERROR: " + r.error().message();
    return to_json(r.value());
}

// Does the reverse of roundtrip: it yields the error message, or "parsed: " and the compact text
// when the input was wrongly accepted. A comparison against an expected message then still shows
// what came out.
std::string error_of(std::string_view text) {
    Result<JsonValue> r = parse_json(text);
    if (r.is_ok()) return "parsed: " + to_json(r.value());
    return r.error().message();
}

}  // namespace

TEST(JsonParse, CompactRoundTrip) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Each input must come back as exactly its compact form, with whitespace between tokens
    // dropped and object members sorted. So the first case yields {"a":{},"b":[1,2]} although "b"
    // was written first.
    const Case cases[] = {
        {" { \"b\" : [ 1 , 2 ] ,\n\t\"a\" : { } } ", R"({"a":{},"b":[1,2]})"},
        // Keys in byte order (uppercase before lowercase, UTF-8 after ASCII); later duplicates win.
        {R"({"a":1,"B":2,"\u00e9":3,"":4,"a":5})", "{\"\":4,\"B\":2,\"a\":5,\"\xC3\xA9\":3}"},
        {R"({"k":1,"k":{"x":true},"k":[null]})", R"({"k":[null]})"},
        // Numbers are kept exactly as written.
        {"[1e400,-0,9007199254740993,1.50,-1E-7,0.0]", "[1e400,-0,9007199254740993,1.50,-1E-7,0.0]"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        // Escapes are resolved on the way in and only the necessary ones are written back.
        {R"(["\/\"\\\b\f\n\r\t","\u00e9\ud83d\ude00","a\u0000b","\u001f\u007f"])",
         "[\"/\\\"\\\\\\u0008\\u000c\\u000a\\u000d\\u0009\",\"\xC3\xA9\xF0\x9F\x98\x80\",\"a\\u0000b\",\"\\u001f\x7f\"]"},
        {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
        {" true ", "true"},
        {"null", "null"},
        {"\"\"", "\"\""},
        {"[[],[[]],{}]", "[[],[[]],{}]"},
    };
    // The input is streamed after the check so a failing case names itself.
    for (const Case& c : cases) EXPECT_EQ(roundtrip(c.in), c.out) << c.in;

    // Objects of a few members and of many are put in order differently: same rules for both.
    for (const int n : {5, 16, 17, 40}) {
        // Builds an object of n members whose keys arrive in descending order, then repeats k03
        // and k00 at the end with new values. The expected text lists every key in ascending order
        // with those two overrides, since later duplicates win.
        std::string in = "{", want = "{";
        // Keys below 10 get a leading zero so byte order equals numeric order: key(3) is "k03" and
        // key(12) is "k12". Without the pad, "k12" would sort before "k3".
        const auto key = [](int k) { return std::string("\"k") + (k < 10 ? "0" : "") + std::to_string(k) + "\""; };
        // The comma after each generated member is valid because the two duplicates always follow
        // it.
        for (int k = n - 1; k >= 0; --k) in += key(k) + ":" + std::to_string(k) + ",";
        in += key(3) + ":\"later\"," + key(0) + ":null}";
        for (int k = 0; k < n; ++k) {
            // For n = 5 this gives {"k00":null,"k01":1,"k02":2,"k03":"later","k04":4}.
            want += key(k) + ":" + (k == 3 ? std::string("\"later\"") : k == 0 ? std::string("null") : std::to_string(k));
            // A comma separates members and the brace closes after the last one, so no trailing
            // comma is expected.
            want += k + 1 < n ? "," : "}";
        }
        EXPECT_EQ(roundtrip(in), want) << n;
    }
}

TEST(JsonParse, ValueAccess) {
    Result<JsonValue> r = parse_json(R"({"s":"x","n":-12.5e1,"b":false,"z":null,"a":[1,"2"],"o":{"k":"v"}})");
    ASSERT_TRUE(r.is_ok()) << r.error().message();
    const JsonValue& v = r.value();
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.find("s")->as_string(), "x");
    // number_text returns the literal as written, while as_double evaluates it. So "-12.5e1" reads
    // back unchanged as text and as -125.0 as a double.
    EXPECT_EQ(v.find("n")->number_text(), "-12.5e1");
    EXPECT_EQ(v.find("n")->as_double(), -125.0);
    EXPECT_FALSE(v.find("b")->as_bool());
    EXPECT_TRUE(v.find("z")->is_null());
    EXPECT_EQ(v.find("a")->as_array().size(), 2u);
    EXPECT_EQ(v.find("o")->find("k")->as_string(), "v");
    // find returns a pointer, which is null when the key is absent.
    EXPECT_EQ(v.find("missing"), nullptr);
    EXPECT_EQ(v.find("s")->find("s"), nullptr) << "find on a non-object";
    // as_integer accepts any number with an integral value, not only integer literals, so
    // "-12.5e1" gives -125.
    EXPECT_TRUE(v.find("n")->as_integer() == -125);
    EXPECT_EQ(v.find("s")->as_integer(), std::nullopt) << "only numbers have integers";
}

TEST(JsonParse, ErrorsNameLineAndColumn) {
    struct Case {
        std::string in;
        std::string message;
    };
    const Case cases[] = {
        {"", "empty input, expected a value at line 1 column 1"},
        {"  \n ", "empty input, expected a value at line 2 column 2"},
        {"{\"a\":", "unexpected end of input at line 1 column 6"},
        {"[1,2", "unexpected end of input at line 1 column 5"},
        {"[1,]", "unexpected character ']' at line 1 column 4"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "unexpected character '2' at line 3 column 7"},
        {"{1:2}", "unexpected character '1' at line 1 column 2"},
        // Columns count characters, not bytes.
        {"{\"\xC3\xA9\xC3\xA9\": x}", "unexpected character 'x' at line 1 column 8"},
        {"[1x]", "invalid number at line 1 column 2"},
        {"[01]", "invalid number at line 1 column 2"},
        {"[1.]", "invalid number at line 1 column 2"},
        {"[-]", "invalid number at line 1 column 2"},
        {"+1", "unexpected character '+' at line 1 column 1"},
        {"[.5]", "unexpected character '.' at line 1 column 2"},
        {"[tru]", "invalid literal at line 1 column 2"},
        {"nul", "invalid literal at line 1 column 1"},
        {"[\"\\x\"]", "invalid string escape at line 1 column 2"},
        {"[\"\\ud800\"]", "invalid string escape at line 1 column 2"},
        {"{\"a\\q\":1}", "invalid string escape at line 1 column 2"},
        {"[\"a\nb\"]", "control character in string (it must be escaped) at line 1 column 4"},
        {std::string("[\"a\0b\"]", 7), "control character in string (it must be escaped) at line 1 column 4"},
        {"  [\"abc", "unterminated string at line 1 column 4"},
        {"[\"\xC3\xA9\xff\"]", "invalid UTF-8 at line 1 column 4"},
        {"\xC3", "invalid UTF-8 at line 1 column 1"},
        {"{\"a\":1}}", "trailing characters at line 1 column 8"},
        {"[] x", "trailing characters at line 1 column 4"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\"a\"\"b\"", "trailing characters at line 1 column 4"},
        {"true\nfalse", "trailing characters at line 2 column 1"},
    };
    for (const Case& c : cases) {
        Result<JsonValue> r = parse_json(c.in);
        // The streamed message is only built when the assertion fails, which is exactly when
        // parsing succeeded, so r.value() is read only then.
        ASSERT_FALSE(r.is_ok()) << c.in << " parsed as " << to_json(r.value());
        EXPECT_EQ(r.error().message(), c.message) << c.in;
        // Every parse error, whatever its kind, is tagged as a Python ValueError.
        EXPECT_TRUE(r.error().is_python() && r.error().python_class() == PyExc::ValueError);
    }
}

TEST(JsonParse, NestingLimit) {
    // Makes depth levels of empty arrays, as "[[]]" for depth 2.
    auto nested_arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Exactly kJsonMaxDepth levels still parse. One more level fails at the first bracket past the
    // limit, column 513.
    EXPECT_EQ(roundtrip(nested_arrays(kJsonMaxDepth)), nested_arrays(kJsonMaxDepth));
    EXPECT_EQ(error_of(nested_arrays(kJsonMaxDepth + 1)), "nesting deeper than 512 levels at line 1 column 513");

    // Hostile inputs far beyond the limit, closed or not, must be refused without recursing.
    EXPECT_EQ(error_of(std::string(100000, '[')), "nesting deeper than 512 levels at line 1 column 513");
    std::string objects;
    // Each "{\"a\":" unit is five characters and opens one level. So 512 units fill columns 1 to
    // 2560, and the 513th brace sits at column 2561.
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_EQ(error_of(objects), "nesting deeper than 512 levels at line 1 column 2561");
    std::string mixed;
    // Each "[{\"k\":" unit is six characters and opens two levels. So 256 units reach 512 levels
    // over columns 1 to 1536, and the next bracket, at column 1537, is level 513.
    for (int i = 0; i < 50000; ++i) mixed += "[{\"k\":";
    EXPECT_EQ(error_of(mixed), "nesting deeper than 512 levels at line 1 column 1537");
}

TEST(JsonParse, LargeInputs) {
    // A 100000-digit number and a megabyte string survive intact.
    const std::string digits(100000, '7');
    Result<JsonValue> n = parse_json("[" + digits + "]");
    ASSERT_TRUE(n.is_ok());
    // The literal's text is kept digit for digit even though no machine type can hold it.
    EXPECT_EQ(n.value().as_array()[0].number_text(), digits);
    // Converting it to a double overflows to positive infinity rather than failing.
    EXPECT_EQ(n.value().as_array()[0].to_double(), std::numeric_limits<double>::infinity());

    // 3 << 20 is 3145728 bytes of 'x'.
    const std::string big(3 << 20, 'x');
    Result<JsonValue> s = parse_json("{\"k\":\"" + big + "\"}");
    ASSERT_TRUE(s.is_ok());
    EXPECT_EQ(s.value().find("k")->as_string(), big);
    // A small document right after still parses (the per-thread parser is unaffected).
    EXPECT_EQ(roundtrip("[1]"), "[1]");
}

TEST(JsonParse, ObjectOnly) {
    struct Case {
        std::string in;
        std::string message;
    };
    const Case cases[] = {
        {"[1]", "expected a JSON object, found an array at line 1 column 1"},
        {"\n  3", "expected a JSON object, found a number at line 2 column 3"},
        {"null", "expected a JSON object, found null at line 1 column 1"},
        {"\"{}\"", "expected a JSON object, found a string at line 1 column 1"},
        {"{", "unexpected end of input at line 1 column 2"},
    };
    for (const Case& c : cases) {
        Result<JsonValue> r = parse_json_object(c.in);
        ASSERT_FALSE(r.is_ok()) << c.in;
        EXPECT_EQ(r.error().message(), c.message) << c.in;
    }
    Result<JsonValue> ok = parse_json_object(" {\"a\":[]} ");
    ASSERT_TRUE(ok.is_ok());
    EXPECT_TRUE(ok.value().is_object());
}

TEST(JsonWrite, EscapesEveryControlCharacterAndRoundTrips) {
    std::string all;
    // The string holds every byte from 0 to 0x7f in order, then two multi-byte UTF-8 characters.
    // It serves as both key and value, so keys and strings are checked for the same escaping.
    for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
    all += "\xC3\xA9\xF0\x9F\x98\x80";
    const JsonValue v = JsonValue::object({{all, JsonValue::string(all)}});
    const std::string text = to_json(v);
    // Bytes are compared unsigned, so multi-byte UTF-8 and 0x7f pass; only bytes below 0x20 would
    // fail.
    for (char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "raw control character written";
    EXPECT_NE(text.find("\\u0000\\u0001"), std::string::npos);
    // Bytes 0x20 to 0x23 are space, '!', '"' and '#', and only the quote gains a backslash.
    EXPECT_NE(text.find(" !\\\"#"), std::string::npos) << "quote escaped, neighbours untouched";
    // Bytes 0x5b to 0x5d are '[', backslash and ']', and only the middle one is doubled.
    EXPECT_NE(text.find("[\\\\]"), std::string::npos) << "backslash escaped";
    Result<JsonValue> back = parse_json(text);
    ASSERT_TRUE(back.is_ok()) << back.error().message();
    // Reparsing the written text must give a value equal to the one built.
    EXPECT_EQ(back.value(), v);
}

TEST(JsonWrite, BuiltValues) {
    JsonValue::Array elements;
    elements.push_back(JsonValue::number("1e400"));
    elements.push_back(JsonValue::boolean(true));
    elements.push_back(JsonValue::null());
    // Built objects follow the parser's rules: keys come out sorted and the later "z" replaces the
    // earlier one. So "z" holds -0 and "q" disappears.
    const JsonValue v = JsonValue::object({{"z", JsonValue::string("q")},
                                           {"a", JsonValue::array(std::move(elements))},
                                           {"z", JsonValue::number("-0")}});
    std::string out = "prefix:";
    // write_json appends to the string it is given, leaving "prefix:" in place. Numbers made from
    // text, such as 1e400, are written as that text.
    write_json(v, out);
    EXPECT_EQ(out, R"(prefix:{"a":[1e400,true,null],"z":-0})");
}

TEST(JsonNumber, Conversions) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // two53 is 2^53 = 9007199254740992, the smallest positive integer whose successor has no exact
    // double.
    const __int128 two53 = static_cast<__int128>(1) << 53;
    struct Case {
        std::string text;
        std::optional<double> to_double;
        std::optional<__int128> integer;
    };
    // Each case gives the text's to_double and as_integer results, with nullopt meaning the
    // conversion is refused. Text within 64 bits yields its exact integer even when the double
    // rounds, as 9007199254740993 gives two53 + 1 but the double 2^53. "+5" converts even though
    // the parser rejects a leading plus. Integral values such as "1.0" and "-12.5e1" count as
    // integers, while "1.5" and "4.9e-324" do not. Underflow to zero gives 0, and magnitudes of
    // 1e38 or more, including infinities, give no integer.
    const Case cases[] = {
        {"5", 5.0, 5},
        {"-0", -0.0, 0},
        {"+5", 5.0, 5},
        {"1.5", 1.5, std::nullopt},
        {"-12.5e1", -125.0, -125},
        {"1.0", 1.0, 1},
        {"9007199254740993", 9007199254740992.0, two53 + 1},
        {"-9007199254740992", -9007199254740992.0, -two53},
        {"9223372036854775807", 9223372036854775807.0, static_cast<__int128>(INT64_MAX)},
        {"-9223372036854775808", -9223372036854775808.0, static_cast<__int128>(INT64_MIN)},
        {"18446744073709551615", 18446744073709551615.0, static_cast<__int128>(UINT64_MAX)},
        // Past 64 bits only the double is left; its integral value is taken when below 1e38.
        {"18446744073709551617", 18446744073709551616.0, static_cast<__int128>(UINT64_MAX) + 1},
        {"-9223372036854775809", -9223372036854775808.0, static_cast<__int128>(INT64_MIN)},
        {"1e20", 1e20, static_cast<__int128>(100000000000000000000.0)},
        {"9.9e37", 9.9e37, static_cast<__int128>(9.9e37)},
        {"1e38", 1e38, std::nullopt},
        {"-1e38", -1e38, std::nullopt},
        {"1e400", inf, std::nullopt},
        {"-1e400", -inf, std::nullopt},
        {"1.7976931348623159e308", inf, std::nullopt},
        {"1e-400", 0.0, 0},
        {"-1e-400", -0.0, 0},
        {"0.000e99999999999999999999", 0.0, 0},
        {"4.9e-324", 4.9e-324, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"1e", std::nullopt, std::nullopt},
        {"--1", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"inf", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const JsonValue v = JsonValue::number(c.text);
        const std::optional<double> d = v.to_double();
        // Whether a double exists must match before its value is compared.
        ASSERT_EQ(d.has_value(), c.to_double.has_value()) << c.text;
        if (d) {
            EXPECT_EQ(*d, *c.to_double) << c.text;
            // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked separately; "-1e-400"
            // must underflow to negative zero.
            EXPECT_EQ(std::signbit(*d), std::signbit(*c.to_double)) << c.text;
            // as_double is to_double limited to finite results: "1e400" gets infinity from
            // to_double but nothing from as_double.
            EXPECT_EQ(v.as_double().has_value(), std::isfinite(*d)) << c.text;
        } else {
            EXPECT_EQ(v.as_double(), std::nullopt) << c.text;
        }
        const std::optional<__int128> n = v.as_integer();
        ASSERT_EQ(n.has_value(), c.integer.has_value()) << c.text;
        if (n) {
            // The failure message prints the integer through int128_to_string.
            EXPECT_TRUE(*n == *c.integer) << c.text << " gave " << int128_to_string(*n);
        }
    }
    EXPECT_EQ(JsonValue::string("5").as_double(), std::nullopt) << "only numbers convert";
}

TEST(JsonNumber, Int128Text) {
    // Shifting the all-ones unsigned value right by one leaves 2^127 - 1, the largest __int128.
    const __int128 max = static_cast<__int128>((~static_cast<unsigned __int128>(0)) >> 1);
    EXPECT_EQ(int128_to_string(0), "0");
    EXPECT_EQ(int128_to_string(-7), "-7");
    EXPECT_EQ(int128_to_string(max), "170141183460469231731687303715884105727");
    // -max - 1 is -2^127, the most negative value, whose magnitude has no positive __int128
    // counterpart.
    EXPECT_EQ(int128_to_string(-max - 1), "-170141183460469231731687303715884105728");
}
