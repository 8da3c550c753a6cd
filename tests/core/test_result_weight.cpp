// Result-budget weights: the JSON text scan (string literals, escapes, unclosed strings), the
// value walk that must weigh exactly what the text scan gives for the value's compact text,
// and saturation.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "core/json/json_value.h"
#include "core/json/result_weight.h"

using namespace quelvarn;

namespace {

// Largest uint64_t. The saturating helpers below return it where the exact result would wrap.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A random value mixing every type, with strings drawn from characters that matter to the
// scan: quotes, backslashes, structure characters, control characters, non-ASCII.
JsonValue random_value(std::mt19937& rng, int depth) {
    // Besides single structure characters, the two-byte entries are a backslash-quote pair, a
    // double backslash and a two-byte UTF-8 sequence, so escapes and non-ASCII bytes reach the
    // value walk.
    static const std::string alphabet[] = {"a", ",", ":", "[", "{", "]", "}", "\"", "\\",
                                           "\n", "\x01", "\x1f", " ", "\xC3\xA9", "\\\"", "\\\\"};
    auto random_string = [&] {
        std::string s;
        // Length 0 to 7, so empty strings and empty object keys occur too.
        const int len = static_cast<int>(rng() % 8);
        for (int i = 0; i < len; ++i) s += alphabet[rng() % std::size(alphabet)];
        return s;
    };
    // From depth 4 on only kinds 0 to 3 (null, boolean, number, string) can be drawn, which ends
    // the recursion; containers hold at most 3 children, so values stay small.
    const unsigned kind = depth >= 4 ? rng() % 4 : rng() % 6;
    switch (kind) {
        case 0: return JsonValue::null();
        case 1: return JsonValue::boolean(rng() % 2 == 0);
        // rng() % 2001 gives 0 to 2000, so numbers run from -1000 to 1000.
        case 2: return JsonValue::number(std::to_string(static_cast<int>(rng() % 2001) - 1000));
        case 3: return JsonValue::string(random_string());
        case 4: {
            JsonValue::Array a;
            const int n = static_cast<int>(rng() % 4);
            for (int i = 0; i < n; ++i) a.push_back(random_value(rng, depth + 1));
            return JsonValue::array(std::move(a));
        }
        default: {
            JsonValue::Object o;
            const int n = static_cast<int>(rng() % 4);
            for (int i = 0; i < n; ++i) {
                o.emplace_back(random_string(), random_value(rng, depth + 1));
            }
            return JsonValue::object(std::move(o));
        }
    }
}

}  // namespace

TEST(ResultWeight, MetadataTable) {
    struct Case {
        const char* name;
        std::string text;
        uint64_t want;
    };
    // Every expectation equals the larger of 4 per byte and the sum of 128 per opening bracket,
    // 288 per comma and 256 per colon outside string literals: "[1,2,3]" gives 7 x 4 = 28 against
    // 128 + 2 x 288 = 704, so 704; "]]]}}}" has no opening, so 6 x 4 = 24.
    const Case cases[] = {
        {"empty", "", 0},
        {"empty object", "{}", 128},
        {"one member", R"({"a":1})", 384},
        {"array", "[1,2,3]", 704},
        {"closings are free", "]]]}}}", 24},
        {"long string is 4 per byte", "\"" + std::string(9998, 'x') + "\"", 40000},
        {"structure inside strings is ignored", R"({"a,b:[c":"x,{y"})", 384},
        {"escaped quote stays inside", R"({"a\",:[":1})", 384},
        {"escaped backslash closes", R"(["a\\",1])", 128 + 288},
        {"even backslash run closes", R"(["\\\\\\\\",1])", 128 + 288},
        {"odd backslash run escapes", R"(["\\\\\\\",1])", 128},
        {"unclosed string hides the rest", R"({"a":1,"b,,,,::::[[)", 128 + 256 + 288},
        {"lone quote", "\"", 4},
        {"not JSON at all", ",:,", 288 * 2 + 256},
        {"backslash outside a string is a plain byte", R"(\",1)", 4 * 4},
    };
    for (const Case& c : cases) EXPECT_EQ(metadata_memory_weight(c.text), c.want) << c.name;
}

TEST(ResultWeight, ValueWeighsLikeItsCompactText) {
    std::vector<JsonValue> values = {
        JsonValue::object({}),
        JsonValue::array({}),
        JsonValue::null(),
        JsonValue::boolean(false),
        JsonValue::number("-1.5e10"),
        JsonValue::string("he said \"a,b:[c]\" \\ \n\x01 \xC3\xA9"),
        JsonValue::object(
            {{"k,:[{\"\\", JsonValue::array({JsonValue::string(","), JsonValue::object({})})},
             {"", JsonValue::array({JsonValue::array({}), JsonValue::null()})}}),
        // Number texts are not checked; a quote in one shifts the literals after it, and the
        // weight must still follow the text that would be written.
        JsonValue::array({JsonValue::number("\""), JsonValue::string("x,y"),
                          JsonValue::number(","), JsonValue::string("\"\\\x02"),
                          JsonValue::number("\"\\"), JsonValue::number(":")}),
    };
    std::mt19937 rng(3);
    // Fixed seed 3, so the same 300 values are drawn on every run and a failure repeats.
    for (int i = 0; i < 300; ++i) values.push_back(random_value(rng, 0));
    for (const std::string text :
         {R"({"a":[1,2,{"b":"c,d"}],"e":"\"\\,","f":{}})", R"(["\u0000",true,null,-0.0])"}) {
        Result<JsonValue> parsed = parse_json(text);
        ASSERT_TRUE(parsed.is_ok());
        values.push_back(parsed.value());
    }
    for (const JsonValue& v : values) {
        const std::string text = to_json(v);
        // The printed text shows which value the walk and the scan disagree on.
        EXPECT_EQ(serialized_json_weight(v), metadata_memory_weight(text)) << text;
    }
}

TEST(ResultWeight, DeepValueIsWalkedWithoutRecursion) {
    // Each loop pass wraps v in one more array, giving 5000 nested arrays; 128 x 5000 = 640000 is
    // more than the 10000 bytes weigh at 4 each (40000).
    constexpr int kDepth = 5000;
    JsonValue v = JsonValue::array({});
    for (int i = 1; i < kDepth; ++i) {
        JsonValue::Array wrap;
        wrap.push_back(std::move(v));
        v = JsonValue::array(std::move(wrap));
    }
    // kDepth openings and 2 x kDepth bytes.
    EXPECT_EQ(serialized_json_weight(v), 128u * kDepth);
}

TEST(ResultWeight, Saturation) {
    EXPECT_EQ(string_weight(0), 0u);
    EXPECT_EQ(string_weight(10), 40u);
    // string_weight is 4 per byte: kMax / 4 times 4 still fits in 64 bits, while one byte more
    // overflows and saturates to kMax.
    EXPECT_EQ(string_weight(kMax / 4), kMax / 4 * 4);
    EXPECT_EQ(string_weight(kMax / 4 + 1), kMax);
    EXPECT_EQ(string_weight(kMax), kMax);
    EXPECT_EQ(sat_add_u64(kMax - 1, 1), kMax);
    EXPECT_EQ(sat_add_u64(kMax, kMax), kMax);
    EXPECT_EQ(sat_add_u64(2, 3), 5u);
    // 2^32 x 2^32 = 2^64, one past the largest uint64_t, so the product saturates.
    EXPECT_EQ(sat_mul_u64(1ull << 32, 1ull << 32), kMax);
    EXPECT_EQ(sat_mul_u64(0, kMax), 0u);
    EXPECT_EQ(sat_mul_u64(3, 5), 15u);
}
