// Metadata field indexing: which value lands in which map under which key, copy-on-write of
// shared bitmaps and numeric indexes, and the field-name and presence rebuilds.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "bitmap_ids.h"
#include "core/index/meta_index.h"

using namespace quelvarn;
using namespace std::string_literals;

namespace {

// The three target maps of one holder.
struct Holder {
    // Per field, a map from index key to a shared bitmap of document ids.
    MetaStrIndex str;
    // Per field, a shared numeric index. Its existence bitmap lists the documents holding a value,
    // and get_value reads one back.
    MetaNumIndex num;
    // Per field, a shared bitmap of documents whose value went into neither index; an entry may
    // exist and be empty.
    PresenceMap unindexed;

    // index_meta_field writes through these targets into the three maps above, which is where
    // every test reads the results.
    MetaTargets targets() { return {str, num, unindexed}; }

    // Parses the JSON text and indexes it for document id under the given schema version. A fatal
    // assertion here only returns from this helper, but a bad literal still fails the test.
    void index(std::string_view field, std::string_view value_json, uint32_t id, uint32_t version = 1) {
        Result<JsonValue> v = parse_json(value_json);
        ASSERT_TRUE(v.is_ok()) << v.error().message();
        index_meta_field(targets(), version, field, v.value(), id);
    }

    // Returns the field's string-index keys sorted, or nothing when the field has no inner map, so
    // tables can list keys in any order.
    std::vector<std::string> keys(const std::string& field) const {
        std::vector<std::string> out;
        auto it = str.find(field);
        if (it == str.end()) return out;
        for (const auto& [key, bitmap] : it->second) out.push_back(key);
        std::sort(out.begin(), out.end());
        return out;
    }

    // True only when the field, the key and the id are all present.
    bool in_key(const std::string& field, const std::string& key, uint32_t id) const {
        auto it = str.find(field);
        if (it == str.end()) return false;
        auto k = it->second.find(key);
        return k != it->second.end() && k->second->contains(id);
    }

    bool in_num(const std::string& field, uint32_t id) const {
        auto it = num.find(field);
        return it != num.end() && it->second->existence.contains(id);
    }

    bool in_unindexed(const std::string& field, uint32_t id) const {
        auto it = unindexed.find(field);
        return it != unindexed.end() && it->second->contains(id);
    }
};

// Sorts a copy of the expected keys so they compare with keys(), which is sorted the same way.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<uint32_t> ids(const Roaring& r) { return testing_support::ids_of(r); }

}  // namespace

TEST(MetaIndexField, WhereEachValueGoes) {
    struct Case {
        std::string value;
        std::vector<std::string> keys;  // string-index keys of the field
        bool numeric;                   // in the field's numeric index
        bool unindexed;                 // in the field's unindexed bitmap
    };
    // A finite number goes to the numeric index. When its magnitude is at least 2^53 and below
    // 1e38, it also gets a "\0#int:" key of its integral value, so 9007199254740991 gets no key
    // and 9007199254740992 does. Infinities, objects and arrays with nothing indexable mark the
    // field unindexed. Booleans get "\0#bool:" keys, and strings use their own text with a leading
    // NUL doubled. Array members become keys one by one: strings, booleans, and numbers as their
    // double's plain decimal text, so "2.50" and "-0.0" become "2.5" and "0". Nulls, nested
    // arrays, objects and infinities are skipped.
    const Case cases[] = {
        {"5", {}, true, false},
        {"-2.5", {}, true, false},
        {"9007199254740993", {"\0#int:9007199254740993"s}, true, false},
        {"9007199254740992", {"\0#int:9007199254740992"s}, true, false},
        {"-9007199254740992", {"\0#int:-9007199254740992"s}, true, false},
        {"9007199254740991", {}, true, false},
        {"-9007199254740991", {}, true, false},
        {"18446744073709551615", {"\0#int:18446744073709551615"s}, true, false},
        {"1e20", {"\0#int:100000000000000000000"s}, true, false},
        {"9007199254740993.5", {"\0#int:9007199254740994"s}, true, false},  // its double is integral
        {"1e38", {}, true, false},
        {"1e400", {}, false, true},
        {"-1e400", {}, false, true},
        {"true", {"\0#bool:true"s}, false, false},
        {"false", {"\0#bool:false"s}, false, false},
        {"\"a\"", {"a"}, false, false},
        {"\"\"", {""}, false, false},
        // User strings can never collide with typed keys.
        {"\"\\u0000#bool:true\"", {"\0\0#bool:true"s}, false, false},
        {"\"#int:5\"", {"#int:5"}, false, false},
        {R"(["a", 2, true, null, [1]])", {"2", "\0#bool:true"s, "a"}, false, false},
        {"[0.5, -0.0, 3.0, 2.50]", {"0", "0.5", "2.5", "3"}, false, false},
        {"[1e21]", {"1000000000000000000000", "\0#int:1000000000000000000000"s}, false, false},
        // An array member keeps its double's text and, when not exact, its integer key too.
        {"[9007199254740993]", {"9007199254740992", "\0#int:9007199254740993"s}, false, false},
        {"[1e400, \"x\"]", {"x"}, false, false},
        {"[]", {}, false, true},
        {"[null, {}]", {}, false, true},
        {"[1e400, [2], {\"a\": 1}]", {}, false, true},
        {"{\"a\": 1}", {}, false, true},
        {"{}", {}, false, true},
    };
    for (const Case& c : cases) {
        // A fresh Holder per case keeps entries left by one value out of the next.
        Holder h;
        h.index("f", c.value, 7);
        EXPECT_EQ(h.keys("f"), sorted(c.keys)) << c.value;
        for (const std::string& key : c.keys) EXPECT_TRUE(h.in_key("f", key, 7)) << c.value;
        EXPECT_EQ(h.in_num("f", 7), c.numeric) << c.value;
        // The numeric map gains a field only when a value actually went into it, and numbers
        // inside arrays never do.
        EXPECT_EQ(h.num.contains("f"), c.numeric) << c.value << ": no numeric index made in vain";
        EXPECT_EQ(h.in_unindexed("f", 7), c.unindexed) << c.value;
        EXPECT_EQ(h.unindexed.contains("f"), c.unindexed) << c.value;
        EXPECT_EQ(h.str.contains("f"), !c.keys.empty()) << c.value << ": no empty inner map left behind";
    }
}

TEST(MetaIndexField, NumericValuesAreReadable) {
    Holder h;
    h.index("n", "5", 1);
    h.index("n", "-0.25", 2);
    h.index("n", "9007199254740993", 3);
    // at throws if the field never got a numeric index.
    const NumericBsiIndex& bsi = *h.num.at("n");
    EXPECT_EQ(bsi.get_value(1), 5.0);
    EXPECT_EQ(bsi.get_value(2), -0.25);
    // The numeric index stores doubles, so 9007199254740993 reads back as 2^53. Its exact value
    // survives only in the integer key checked next.
    EXPECT_EQ(bsi.get_value(3), 9007199254740992.0);
    EXPECT_EQ(h.keys("n"), std::vector<std::string>{"\0#int:9007199254740993"s});
}

TEST(MetaIndexField, NullOnlyMarksTheFieldKnown) {
    Holder h;
    // A null adds an empty unindexed entry, which records the field as seen without placing any
    // document in it.
    h.index("color", "null", 1);
    ASSERT_TRUE(h.unindexed.contains("color"));
    EXPECT_TRUE(h.unindexed.at("color")->isEmpty());
    EXPECT_TRUE(h.str.empty());
    EXPECT_TRUE(h.num.empty());

    // A null never replaces or clears an entry that already holds documents.
    h.index("shape", "{}", 2);
    // The handle is kept so the comparison after the null can show the entry was neither replaced
    // nor copied.
    const SharedBitmap before = h.unindexed.at("shape");
    h.index("shape", "null", 3);
    EXPECT_EQ(h.unindexed.at("shape"), before);
    EXPECT_EQ(ids(*h.unindexed.at("shape")), std::vector<uint32_t>{2});
}

TEST(MetaIndexField, LegacyUntypedKeys) {
    struct Case {
        std::string value;
        std::vector<std::string> keys;
    };
    // Version 0 keys booleans as plain "true"/"false", keeps strings as written with no NUL
    // escaping, and makes no integer keys at all. Array numbers still use their double's text, so
    // 9007199254740993 becomes "9007199254740992".
    const Case cases[] = {
        {"true", {"true"}},
        {"false", {"false"}},
        {"\"\\u0000x\"", {"\0x"s}},
        {"9007199254740993", {}},
        {"[true, \"\\u0000y\", 9007199254740993, 0.5]", {"\0y"s, "0.5", "9007199254740992", "true"}},
    };
    for (const Case& c : cases) {
        Holder h;
        // Schema version 0 selects the untyped key scheme; the earlier tests use the default
        // version 1.
        h.index("f", c.value, 4, /*version=*/0);
        EXPECT_EQ(h.keys("f"), sorted(c.keys)) << c.value;
    }
    // meta_key_string leaves text alone under version 0. Under version 1 it adds one extra NUL
    // only when the text starts with NUL, keeping user strings apart from typed keys, which start
    // with a single NUL and '#'.
    EXPECT_EQ(meta_key_string(0, "\0a"s), "\0a"s);
    EXPECT_EQ(meta_key_string(1, "\0a"s), "\0\0a"s);
    EXPECT_EQ(meta_key_string(1, "a\0"s), "a\0"s) << "only a leading NUL is escaped";
    EXPECT_EQ(meta_bool_key(0, true), "true");
    EXPECT_EQ(meta_bool_key(1, false), "\0#bool:false"s);
}

TEST(MetaIndexKeys, LargeIntegerKeyBoundaries) {
    struct Case {
        std::string text;
        std::optional<std::string> key;
    };
    // large_integer_key gives a key only for a finite number whose magnitude is at least 2^53 and
    // below 1e38 and whose double is integral. Integer text within 64 bits is keyed exactly, with
    // a leading plus dropped. Larger text uses its double, so the 30-digit literal becomes
    // 123456789012345677877719597056. "9007199254740992.5" has the double 2^53, so it is keyed as
    // 9007199254740992.
    const Case cases[] = {
        {"9007199254740991", std::nullopt},
        {"-9007199254740991", std::nullopt},
        {"9007199254740992", "\0#int:9007199254740992"s},
        {"-9007199254740992", "\0#int:-9007199254740992"s},
        {"-9223372036854775808", "\0#int:-9223372036854775808"s},
        {"+9007199254740993", "\0#int:9007199254740993"s},
        {"123456789012345678901234567890", "\0#int:123456789012345677877719597056"s},  // via its double
        {"-1e37", "\0#int:-9999999999999999538762658202121142272"s},
        {"1e38", std::nullopt},
        {"1e400", std::nullopt},
        {"1.5e300", std::nullopt},
        {"9007199254740992.5", "\0#int:9007199254740992"s},
        {"0.5", std::nullopt},
        {"x", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(large_integer_key(c.text), c.key) << c.text;
    // A string holding the same digits gives no key; only number values do.
    EXPECT_EQ(large_integer_key(JsonValue::string("9007199254740993")), std::nullopt) << "only numbers";
    EXPECT_EQ(large_integer_key(JsonValue::number("9007199254740993")), "\0#int:9007199254740993"s);
}

TEST(MetaIndexKeys, ArrayNumberText) {
    struct Case {
        double x;
        std::string text;
    };
    // format_array_number_key writes a double as plain decimal with no exponent, using the
    // shortest digits that read back to the same double. So 0.1 + 0.2 keeps 17 significant digits
    // and -0.0 loses its sign. The largest double spells out 17 digits plus 292 zeros, 309 digits
    // in all.
    const Case cases[] = {
        {3.0, "3"},
        {0.5, "0.5"},
        {-0.0, "0"},
        {0.0, "0"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {100, "100"},
        {0.1 + 0.2, "0.30000000000000004"},
        {9007199254740993.0, "9007199254740992"},
        {-1.5e-10, "-0.00000000015"},
        {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
        {5e-324, "0." + std::string(323, '0') + "5"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_array_number_key(c.x), c.text) << c.x;

    // Whatever the double, its key reads back as the same double.
    for (double x : {1.0 / 3, -2.0 / 7, 6.02214076e23, 1.602176634e-19, 4503599627370497.0, 1e15 + 0.3}) {
        const std::string key = format_array_number_key(x);
        EXPECT_EQ(key.find_first_of("eE"), std::string::npos) << key;
        double back = 0;
        // from_chars parses the plain decimal back to the nearest double, which must be x itself.
        std::from_chars(key.data(), key.data() + key.size(), back);
        EXPECT_EQ(back, x) << key;
    }
}

TEST(MetaIndexCow, SharedValuesAreNeverMutated) {
    Holder writer;
    writer.index("tag", "\"a\"", 1);
    writer.index("n", "5", 1);
    writer.index("o", "{}", 1);

    // A published snapshot holds copies of the maps, sharing every bitmap and numeric index.
    const Holder published = writer;
    // Handles to the original bitmaps are kept so the test can show the writer later moved to
    // different ones.
    const SharedBitmap key_bitmap = writer.str.at("tag").at("a");
    const SharedBitmap presence_bitmap = writer.unindexed.at("o");

    // Each write adds document 2 to a structure the snapshot also holds: the "a" key bitmap, the
    // numeric index of "n" and the unindexed bitmap of "o".
    writer.index("tag", "[\"a\"]", 2);
    writer.index("n", "6", 2);
    writer.index("o", "[]", 2);

    // The snapshot still sees only document 1 everywhere, and its numeric index has no value for
    // document 2.
    EXPECT_EQ(ids(*published.str.at("tag").at("a")), std::vector<uint32_t>{1});
    EXPECT_EQ(ids(published.num.at("n")->existence), std::vector<uint32_t>{1});
    EXPECT_EQ(published.num.at("n")->get_value(2), std::nullopt);
    EXPECT_EQ(ids(*published.unindexed.at("o")), std::vector<uint32_t>{1});

    EXPECT_EQ(ids(*writer.str.at("tag").at("a")), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(ids(writer.num.at("n")->existence), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(ids(*writer.unindexed.at("o")), (std::vector<uint32_t>{1, 2}));
    // The writer's entries were replaced by modified copies, which is how the snapshot stayed
    // intact.
    EXPECT_NE(writer.str.at("tag").at("a"), key_bitmap);
    EXPECT_NE(writer.unindexed.at("o"), presence_bitmap);
}

TEST(MetaIndexCow, UnsharedValuesChangeInPlace) {
    ValueKeyMap keys;
    add_doc_to_key(keys, "k", 1);
    // The raw pointer shows whether a later add replaces the bitmap.
    const Roaring* first = keys.at("k").get();
    add_doc_to_key(keys, "k", 2);
    EXPECT_EQ(keys.at("k").get(), first) << "no copy while nobody else holds the bitmap";

    // Re-adding a document that is already there must not copy a shared bitmap either.
    const ValueKeyMap snapshot = keys;
    add_doc_to_key(keys, "k", 2);
    // The pointer is unchanged, and the snapshot still shares the same bitmap.
    EXPECT_EQ(keys.at("k").get(), first);

    PresenceMap presence;
    // add_doc_to_presence creates the field's bitmap on first use and adds to it afterwards.
    add_doc_to_presence(presence, "f", 3);
    add_doc_to_presence(presence, "f", 9);
    EXPECT_EQ(ids(*presence.at("f")), (std::vector<uint32_t>{3, 9}));
}

TEST(MetaIndexFieldNames, AddKnownFieldName) {
    // add_known_field_name returns true only when the name was new. When the set is shared and a
    // new name must go in, names is moved to a copy.
    auto names = std::make_shared<FieldNameSet>();
    EXPECT_TRUE(add_known_field_name(names, "color"));
    EXPECT_FALSE(add_known_field_name(names, "color"));

    const std::shared_ptr<FieldNameSet> published = names;
    // Even while the set is shared, a known name leaves the pointer as it was.
    EXPECT_FALSE(add_known_field_name(names, "color"));
    EXPECT_EQ(names, published) << "a known name copies nothing";
    EXPECT_TRUE(add_known_field_name(names, "size"));
    // The new name moved names to a fresh set holding both names, leaving the published set
    // without "size".
    EXPECT_NE(names, published);
    EXPECT_FALSE(published->contains("size"));
    EXPECT_TRUE(names->contains("size") && names->contains("color"));
}

TEST(MetaIndexRebuild, KnownFieldNamesAndPresence) {
    Holder h;
    h.index("tags", "[\"a\", \"b\"]", 1);
    h.index("tags", "[\"b\"]", 2);
    h.index("n", "5", 3);
    h.index("n", "9007199254740993", 4);  // numeric index and an integer key
    h.index("n", "1e400", 5);             // unindexed
    h.index("color", "null", 6);
    h.index("obj", "{}", 7);
    h.index("tags", "\"c\"", 8);  // document 8 deleted later: its bits stay in the string index
    h.num.at("n")->remove(3);      // the delete path removes ids from numeric indexes only

    // Names come from all three maps: "tags" from string keys, "n" from every map, "color" only
    // from its empty unindexed entry and "obj" from its unindexed bitmap.
    const FieldNameSet names = rebuild_known_field_names(h.str, h.num, h.unindexed);
    EXPECT_EQ(names, (FieldNameSet{"tags", "n", "color", "obj"}));

    // A field's presence is the union of its string-key bitmaps, its numeric existence bitmap and
    // its unindexed bitmap. "n" gives {4, 5}: document 3 is gone from the numeric index, 4 is
    // numeric and keyed, and 5 is unindexed.
    const PresenceMap presence = rebuild_field_presence(h.str, h.num, h.unindexed);
    ASSERT_EQ(presence.size(), 4u);
    // Document 8 stays present for "tags" because only numeric indexes lose deleted ids.
    EXPECT_EQ(ids(*presence.at("tags")), (std::vector<uint32_t>{1, 2, 8}));
    EXPECT_EQ(ids(*presence.at("n")), (std::vector<uint32_t>{4, 5}));
    EXPECT_TRUE(presence.at("color")->isEmpty()) << "seen only with null";
    EXPECT_EQ(ids(*presence.at("obj")), std::vector<uint32_t>{7});

    // The rebuilt map owns fresh bitmaps, so later writes to it cannot reach an index bitmap.
    for (const auto& [field, keys] : h.str) {
        // Each presence bitmap must be a different object from every index bitmap of its field,
        // even for "obj", whose presence equals a single unindexed bitmap.
        for (const auto& [key, bitmap] : keys) EXPECT_NE(presence.at(field), bitmap);
    }
    for (const auto& [field, bitmap] : h.unindexed) EXPECT_NE(presence.at(field), bitmap);

    // Empty maps give an empty name set and an empty presence map.
    EXPECT_TRUE(rebuild_known_field_names({}, {}, {}).empty());
    EXPECT_TRUE(rebuild_field_presence({}, {}, {}).empty());
}
