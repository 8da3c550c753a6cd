// Numeric bit-sliced index: key order, the comparisons against a brute-force model, value
// read-back, and the serialized form (including refusal of damaged input). Also covers the
// little-endian reader and writer the serialized form is built on.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cstring>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/filter/bsi.h"
#include "core/util/bytes.h"

using namespace quelvarn;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<uint32_t> ids_of(const Roaring& bm) {
    std::vector<uint32_t> out;
    for (uint32_t v : bm) out.push_back(v);
    return out;
}

Roaring bitmap_of(const std::vector<uint32_t>& ids) {
    Roaring bm;
    for (uint32_t id : ids) bm.add(id);
    return bm;
}

std::string serialized(const NumericBsiIndex& idx) {
    std::string out;
    ByteWriter w(out);
    idx.serialize(w);
    return out;
}

// ---------------------------------------------------------------------------------------
// Key encoding

TEST(BsiEncode, KnownKeys) {
    struct Case {
        double x;
        uint64_t key;
    };
    const Case cases[] = {
        {0.0, 0x8000000000000000ULL},  {-0.0, 0x8000000000000000ULL},
        {1.0, 0xBFF0000000000000ULL},  {-1.0, 0x400FFFFFFFFFFFFFULL},
        {2.5, 0xC004000000000000ULL},  {kInf, 0xFFF0000000000000ULL},
        {-kInf, 0x000FFFFFFFFFFFFFULL},
    };
    for (const Case& c : cases) EXPECT_EQ(bsi_encode(c.x), c.key) << c.x;
}

TEST(BsiEncode, PreservesOrderAndRoundTrips) {
    // Ascending, with neighbours across the sign change and the subnormal range, where an
    // encoding that mishandles the sign or the exponent would first go wrong.
    const double ascending[] = {-kInf,
                                -DBL_MAX,
                                -1e300,
                                -2.5,
                                -1.0,
                                std::nextafter(-1.0, 0.0),
                                -DBL_MIN,
                                -std::numeric_limits<double>::denorm_min(),
                                0.0,
                                std::numeric_limits<double>::denorm_min(),
                                DBL_MIN,
                                std::nextafter(1.0, 0.0),
                                1.0,
                                std::nextafter(1.0, 2.0),
                                2.5,
                                1e300,
                                DBL_MAX,
                                kInf};
    for (size_t i = 0; i + 1 < std::size(ascending); ++i)
        EXPECT_LT(bsi_encode(ascending[i]), bsi_encode(ascending[i + 1])) << ascending[i];
    for (double x : ascending) {
        const double back = bsi_decode(bsi_encode(x));
        EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(x)) << x;
    }
    const double zero = bsi_decode(bsi_encode(-0.0));
    EXPECT_EQ(zero, 0.0);
    EXPECT_FALSE(std::signbit(zero));
}

// ---------------------------------------------------------------------------------------
// Comparisons on a small index with negative, zero and positive values

class BsiSmall : public ::testing::Test {
protected:
    // doc id -> value; ids are spread so that more than one bitmap container is involved.
    void SetUp() override {
        for (const auto& [doc, x] : values) idx.insert(doc, x);
        all = idx.existence;
    }
    const std::map<uint32_t, double> values = {
        {10, -2.5}, {20, -1.0}, {30, -0.0}, {40, 1.0}, {70000, 2.5},
    };
    NumericBsiIndex idx;
    Roaring all;
};

TEST_F(BsiSmall, ComparisonTable) {
    enum Op { Eq, Gt, Lt, Ge, Le };
    struct Case {
        const char* what;
        Op op;
        double x;
        std::vector<uint32_t> expect;
    };
    const Case cases[] = {
        {"zero finds the doc stored as -0.0", Eq, 0.0, {30}},
        {"absent value", Eq, 0.5, {}},
        {"negatives order below positives", Gt, -1.0, {30, 40, 70000}},
        {"less than zero", Lt, 0.0, {10, 20}},
        {"above the largest", Gt, 2.5, {}},
        {"below the smallest", Gt, -3.0, {10, 20, 30, 40, 70000}},
        {"less than the smallest", Lt, -2.5, {}},
        {"less than above the largest", Lt, 3.0, {10, 20, 30, 40, 70000}},
        {"between stored values", Gt, 0.5, {40, 70000}},
        {"ge includes equal", Ge, 0.0, {30, 40, 70000}},
        {"le includes equal", Le, 0.0, {10, 20, 30}},
        {"ge minus infinity", Ge, -kInf, {10, 20, 30, 40, 70000}},
        {"le plus infinity", Le, kInf, {10, 20, 30, 40, 70000}},
        {"le below the smallest", Le, -3.0, {}},
        {"NaN eq", Eq, kNaN, {}},
        {"NaN gt", Gt, kNaN, {}},
        {"NaN ge", Ge, kNaN, {}},
        {"NaN le", Le, kNaN, {}},
    };
    for (const Case& c : cases) {
        Roaring got;
        switch (c.op) {
            case Eq: got = idx.equal_to(all, c.x); break;
            case Gt: got = idx.greater_than(all, c.x); break;
            case Lt: got = idx.less_than_encoded(bsi_encode(c.x), all); break;
            case Ge: got = idx.greater_or_equal(all, c.x); break;
            case Le: got = idx.less_or_equal(all, c.x); break;
        }
        EXPECT_EQ(ids_of(got), c.expect) << c.what;
    }
}

TEST_F(BsiSmall, AnswersStayInsideCandidates) {
    // Candidates include an id the index has never seen: it must not leak into the
    // "everything" shortcuts.
    const Roaring cand = bitmap_of({20, 40, 99});
    EXPECT_EQ(ids_of(idx.greater_than(cand, -kInf)), (std::vector<uint32_t>{20, 40}));
    EXPECT_EQ(ids_of(idx.less_than_encoded(UINT64_MAX, cand)), (std::vector<uint32_t>{20, 40}));
    EXPECT_EQ(ids_of(idx.greater_or_equal(cand, 0.0)), (std::vector<uint32_t>{40}));
    EXPECT_EQ(ids_of(idx.less_or_equal(cand, 0.0)), (std::vector<uint32_t>{20}));
    EXPECT_EQ(ids_of(idx.equal_to(cand, 2.5)), (std::vector<uint32_t>{}));
    EXPECT_TRUE(idx.greater_than(Roaring(), -kInf).isEmpty());
}

TEST_F(BsiSmall, RemoveKeepsBoundsAndAnswersStayCorrect) {
    const uint64_t old_max = idx.max_key;
    idx.remove(70000);  // the only holder of the maximum
    EXPECT_EQ(idx.max_key, old_max);
    EXPECT_FALSE(idx.get_value(70000).has_value());
    EXPECT_EQ(ids_of(idx.greater_than(all, 0.5)), (std::vector<uint32_t>{40}));
    EXPECT_EQ(ids_of(idx.greater_than(all, 1.0)), (std::vector<uint32_t>{}));
    EXPECT_EQ(ids_of(idx.less_than_encoded(bsi_encode(3.0), all)),
              (std::vector<uint32_t>{10, 20, 30, 40}));
    EXPECT_TRUE(idx.equal_to(all, 2.5).isEmpty());
    for (const Roaring& s : idx.slices) EXPECT_FALSE(s.contains(70000));
}

TEST_F(BsiSmall, NaNInsertChangesNothing) {
    const std::string before = serialized(idx);
    idx.insert(5, kNaN);
    idx.insert(10, kNaN);  // also must not disturb an existing document
    EXPECT_EQ(serialized(idx), before);
}

TEST(Bsi, OnlyNegativesKeepTopBitClear) {
    NumericBsiIndex idx;
    idx.insert(1, -5.0);
    idx.insert(2, -kInf);
    const Roaring all = idx.existence;
    EXPECT_LT(idx.max_bit, 63);
    // A non-negative key has bit 63 set, which no stored key has.
    EXPECT_TRUE(idx.equal_to(all, 0.0).isEmpty());
    EXPECT_TRUE(idx.equal_to(all, 7.0).isEmpty());
    EXPECT_EQ(ids_of(idx.equal_to(all, -5.0)), (std::vector<uint32_t>{1}));
    // Keys longer than max_bit must still be compared on their high bits.
    EXPECT_EQ(ids_of(idx.less_than_encoded(bsi_encode(0.0), all)), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(ids_of(idx.greater_than(all, -6.0)), (std::vector<uint32_t>{1}));
    idx.insert(3, 0.0);
    EXPECT_EQ(idx.max_bit, 63);
}

TEST(Bsi, QueryBitInAnEmptySlice) {
    // 2.0, 2.25 and 3.0 share an exponent and use mantissa bits 51 and 49; 2.5 sets bit 50,
    // which no stored key has. A walk that ignores the empty slice keeps 2.25 as "equal so
    // far" and then misjudges it on bit 49.
    NumericBsiIndex idx;
    idx.insert(1, 2.0);
    idx.insert(2, 2.25);
    idx.insert(3, 3.0);
    const Roaring all = idx.existence;
    EXPECT_TRUE(idx.slices[50].isEmpty());
    EXPECT_EQ(ids_of(idx.greater_than(all, 2.5)), (std::vector<uint32_t>{3}));
    EXPECT_EQ(ids_of(idx.less_than_encoded(bsi_encode(2.5), all)), (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(idx.equal_to(all, 2.5).isEmpty());
}

TEST(Bsi, EmptyIndexAnswersEmpty) {
    NumericBsiIndex idx;
    Roaring cand = bitmap_of({1, 2, 3});
    EXPECT_TRUE(idx.equal_to(cand, 0.0).isEmpty());
    EXPECT_TRUE(idx.greater_than(cand, -kInf).isEmpty());
    EXPECT_TRUE(idx.less_than_encoded(UINT64_MAX, cand).isEmpty());
    EXPECT_TRUE(idx.greater_or_equal(cand, -kInf).isEmpty());
    EXPECT_TRUE(idx.less_or_equal(cand, kInf).isEmpty());
    EXPECT_FALSE(idx.get_value(1).has_value());
    // Emptied by removal: bounds stay wide, answers stay empty.
    idx.insert(1, 4.0);
    idx.remove(1);
    EXPECT_TRUE(idx.greater_or_equal(cand, -kInf).isEmpty());
    EXPECT_TRUE(idx.equal_to(cand, 4.0).isEmpty());
}

TEST(Bsi, GetValueGivesBackExactDoubles) {
    const double xs[] = {-kInf, -DBL_MAX, -1e-310, -0.0, 0.0, 1e-310, 0.1, 1.0 / 3.0, DBL_MAX, kInf};
    NumericBsiIndex idx;
    for (uint32_t i = 0; i < std::size(xs); ++i) idx.insert(i * 1000, xs[i]);
    for (uint32_t i = 0; i < std::size(xs); ++i) {
        const std::optional<double> v = idx.get_value(i * 1000);
        ASSERT_TRUE(v.has_value()) << xs[i];
        const double want = xs[i] == 0.0 ? 0.0 : xs[i];  // -0.0 comes back as 0.0
        EXPECT_EQ(std::bit_cast<uint64_t>(*v), std::bit_cast<uint64_t>(want)) << xs[i];
    }
    EXPECT_FALSE(idx.get_value(1).has_value());
}

// ---------------------------------------------------------------------------------------
// Randomized comparison against a brute-force model

// Draws values from a small pool (so many documents share a value) mixed with fresh ones.
// `sign` restricts the pool: 0 mixed, -1 negatives only, +1 non-negatives only; the
// one-sided modes leave max_bit below 63 or bit 63 in every key, which the range walks
// treat differently. A pool of small integers (the common real field: counts, years)
// leaves the low mantissa slices empty, so query keys with bits there take the
// empty-slice branches.
// Values of one magnitude (years, say) share the sign and exponent bits: those slices hold
// every document, which the walks settle without intersecting.
std::vector<double> value_pool(std::mt19937_64& rng, int sign, bool integers, bool one_magnitude = false) {
    if (one_magnitude) {
        std::vector<double> pool;
        for (int y = 1990; y <= 2025; ++y) pool.push_back(sign < 0 ? -y : y);
        return pool;
    }
    if (integers) {
        std::vector<double> pool;
        for (int i = -4; i <= 6; ++i)
            if (sign == 0 || (sign < 0 ? i < 0 : i >= 0)) pool.push_back(i);
        return pool;
    }
    std::vector<double> pool = {-kInf, -1e300, -2.5, -1.0, -1e-310, -0.0, 0.0,
                                1e-310, 1.0,   2.5,  1e300, kInf};
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> exp(-60, 60);
    for (int i = 0; i < 12; ++i) pool.push_back(std::ldexp(mant(rng), exp(rng)));
    std::vector<double> out;
    for (double x : pool)
        if (sign == 0 || (sign < 0 ? std::signbit(x) && x != 0.0 : !std::signbit(x)))
            out.push_back(x);
    return out;
}

TEST(BsiRandom, MatchesBruteForceModel) {
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 48; ++round) {
        const int sign = round % 3 - 1;
        const bool integers = round % 2 == 1 || round >= 36;
        const std::vector<double> pool = value_pool(rng, sign, integers, round >= 36);
        std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
        std::uniform_int_distribution<uint32_t> doc_id(0, 200000);

        NumericBsiIndex idx;
        std::map<uint32_t, double> model;
        const int n = 50 + static_cast<int>(rng() % 1500);
        for (int i = 0; i < n; ++i) {
            const uint32_t doc = doc_id(rng);
            if (model.count(doc)) continue;  // a document holds one value per index
            double x = pool[pick(rng)];
            if (!integers && rng() % 4 == 0)
                x = std::ldexp(static_cast<double>(rng() % 1000) - 500, static_cast<int>(rng() % 40) - 20);
            if (sign < 0 && !(x < 0)) continue;
            if (sign > 0 && std::signbit(x)) continue;
            idx.insert(doc, x);
            model[doc] = x;
        }
        // Removals leave the bounds wider than the data, which the answers must tolerate.
        for (auto it = model.begin(); it != model.end();) {
            if (rng() % 5 == 0) {
                idx.remove(it->first);
                it = model.erase(it);
            } else {
                ++it;
            }
        }

        for (int q = 0; q < 40; ++q) {
            Roaring cand;
            const int mode = static_cast<int>(rng() % 4);
            if (mode == 0) {
                cand.addRange(0, 200001);
            } else if (mode == 1) {
                for (int k = 0; k < 300; ++k) cand.add(doc_id(rng));
            } else {
                for (const auto& [doc, x] : model)
                    if (rng() % 2) cand.add(doc);
            }

            double x = pool[pick(rng)];
            if (rng() % 3 == 0) x = std::nextafter(x, rng() % 2 ? kInf : -kInf);
            if (integers && rng() % 3 == 0) x += 0.5;
            if (rng() % 10 == 0) x = -x;
            const uint64_t key = rng() % 8 == 0 ? rng() : bsi_encode(x) + (rng() % 3) - 1;

            std::vector<uint32_t> eq, gt, lt, ge, le, lt_key;
            for (const auto& [doc, v] : model) {
                if (!cand.contains(doc)) continue;
                if (v == x) eq.push_back(doc);
                if (v > x) gt.push_back(doc);
                if (v < x) lt.push_back(doc);
                if (v >= x) ge.push_back(doc);
                if (v <= x) le.push_back(doc);
                if (bsi_encode(v) < key) lt_key.push_back(doc);
            }
            SCOPED_TRACE(testing::Message() << "round " << round << " x=" << x << " key=" << key);
            ASSERT_EQ(ids_of(idx.equal_to(cand, x)), eq);
            ASSERT_EQ(ids_of(idx.greater_than(cand, x)), gt);
            ASSERT_EQ(ids_of(idx.less_than_encoded(bsi_encode(x), cand)), lt);
            ASSERT_EQ(ids_of(idx.greater_or_equal(cand, x)), ge);
            ASSERT_EQ(ids_of(idx.less_or_equal(cand, x)), le);
            ASSERT_EQ(ids_of(idx.less_than_encoded(key, cand)), lt_key);
        }
        for (const auto& [doc, v] : model) {
            const std::optional<double> got = idx.get_value(doc);
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(*got, v);
            ASSERT_FALSE(std::signbit(*got) && *got == 0.0);
        }
        ASSERT_FALSE(idx.get_value(200001).has_value());
    }
}

// ---------------------------------------------------------------------------------------
// Serialized form

NumericBsiIndex sample_index() {
    NumericBsiIndex idx;
    idx.insert(3, -2.5);
    idx.insert(70000, 1e300);
    idx.insert(4, 0.0);
    for (uint32_t i = 100; i < 5000; ++i) idx.insert(i, static_cast<double>(i % 7));
    idx.remove(4);
    return idx;
}

TEST(BsiSerialize, RoundTripPreservesEveryMember) {
    const NumericBsiIndex idx = sample_index();
    const std::string bytes = serialized(idx);

    // Leading slice count and trailing max_bit pin the layout's two ends.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x40\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(static_cast<uint8_t>(bytes.back()), idx.max_bit);

    ByteReader r(bytes);
    const std::optional<NumericBsiIndex> back = NumericBsiIndex::deserialize(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(r.at_end());
    for (int i = 0; i < NumericBsiIndex::kSlices; ++i) EXPECT_TRUE(back->slices[i] == idx.slices[i]) << i;
    EXPECT_TRUE(back->existence == idx.existence);
    EXPECT_EQ(back->min_key, idx.min_key);
    EXPECT_EQ(back->max_key, idx.max_key);
    EXPECT_EQ(back->max_bit, idx.max_bit);
    EXPECT_EQ(serialized(*back), bytes);
}

TEST(BsiSerialize, SlicesReadBackInsideExistence) {
    // Bytes this process did not write may hold a slice member without a value; the range
    // walks count on every slice lying inside existence, so loading trims it.
    NumericBsiIndex idx = sample_index();
    const uint64_t key = bsi_encode(6.0);
    for (int i = 0; i < NumericBsiIndex::kSlices; ++i)
        if (key >> i & 1) idx.slices[i].add(90000);  // 90000 "is 6" in the slices only
    const std::string bytes = serialized(idx);
    ByteReader r(bytes);
    const std::optional<NumericBsiIndex> back = NumericBsiIndex::deserialize(r);
    ASSERT_TRUE(back.has_value());
    for (const Roaring& slice : back->slices) EXPECT_TRUE(slice.isSubset(back->existence));
    Roaring all;
    all.addRange(0, 100000);
    EXPECT_FALSE(back->greater_or_equal(all, 6.0).contains(90000));
    EXPECT_EQ(back->equal_to(all, 6.0).cardinality(), sample_index().equal_to(all, 6.0).cardinality());
}

TEST(BsiSerialize, LoadedBitmapsAreRecountedFromTheirBits) {
    // A dense block's member count is stated in the stored header; a wrong one must not make a
    // slice that splits the values look like one that holds them all.
    NumericBsiIndex idx;
    for (uint32_t d = 0; d < 10000; ++d) idx.insert(d, d % 2 ? 3.0 : 2.0);
    const int split = std::countr_zero(bsi_encode(2.0) ^ bsi_encode(3.0));
    std::string bytes(idx.slices[split].getSizeInBytes(true), '\0');
    idx.slices[split].write(bytes.data(), true);
    uint32_t cookie = 0;
    std::memcpy(&cookie, bytes.data(), 4);
    ASSERT_EQ(cookie, 12346u);  // no runs: cookie, container count, then key and count - 1
    bytes[10] = static_cast<char>(9999 & 0xff);
    bytes[11] = static_cast<char>(9999 >> 8);
    idx.slices[split] = Roaring(roaring_bitmap_portable_deserialize_safe(bytes.data(), bytes.size()));
    ASSERT_EQ(idx.slices[split].cardinality(), 10000u);  // the forged count, taken on trust

    idx.keep_slices_within_existence();
    Roaring all;
    all.addRange(0, 10000);
    EXPECT_EQ(idx.equal_to(all, 3.0).cardinality(), 5000u);
    EXPECT_EQ(idx.equal_to(all, 2.0).cardinality(), 5000u);
    EXPECT_EQ(idx.greater_than(all, 2.5).cardinality(), 5000u);
}

TEST(BsiSerialize, RefusesEveryTruncation) {
    const std::string bytes = serialized(sample_index());
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        ByteReader r(std::string_view(bytes).substr(0, cut));
        EXPECT_FALSE(NumericBsiIndex::deserialize(r).has_value()) << "cut at " << cut;
    }
}

TEST(BsiSerialize, RefusesDamagedHeaderAndTail) {
    const std::string good = serialized(sample_index());
    auto refused = [](std::string bytes) {
        ByteReader r(bytes);
        return !NumericBsiIndex::deserialize(r).has_value();
    };
    for (uint8_t count : {0, 63, 65, 255}) {
        std::string bad = good;
        bad[0] = static_cast<char>(count);
        EXPECT_TRUE(refused(bad)) << "slice count " << int(count);
    }
    std::string bad_bit = good;
    bad_bit.back() = 64;
    EXPECT_TRUE(refused(bad_bit));
    // First slice's length claims one byte more than its bitmap: the bitmap does not fill it.
    std::string bad_len = good;
    bad_len[8] = static_cast<char>(bad_len[8] + 1);
    EXPECT_TRUE(refused(bad_len));
    // First slice's length far beyond the input.
    std::string huge = good;
    huge[15] = static_cast<char>(0x7f);
    EXPECT_TRUE(refused(huge));
}

// ---------------------------------------------------------------------------------------
// Reader and writer

TEST(Bytes, LittleEndianRoundTrip) {
    std::string buf;
    ByteWriter w(buf);
    w.put_u8(0xAB);
    w.put_u32(0x01020304);
    w.put_u64(0x1122334455667788ULL);
    w.put_f64(-2.5);
    w.put_str("héllo");
    w.put_bytes("raw");
    Roaring bm = bitmap_of({1, 5, 1u << 20});
    w.put_bitmap(bm);
    EXPECT_EQ(buf.substr(1, 4), std::string("\x04\x03\x02\x01", 4));
    EXPECT_EQ(buf.substr(5, 8), std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8));

    ByteReader r(buf);
    uint8_t u8;
    uint32_t u32;
    uint64_t u64;
    double f;
    std::string s;
    std::string_view raw;
    Roaring back;
    ASSERT_TRUE(r.get_u8(u8) && r.get_u32(u32) && r.get_u64(u64) && r.get_f64(f) && r.get_str(s) &&
                r.get_bytes(3, raw) && r.get_bitmap(back));
    EXPECT_EQ(u8, 0xAB);
    EXPECT_EQ(u32, 0x01020304u);
    EXPECT_EQ(u64, 0x1122334455667788ULL);
    EXPECT_EQ(f, -2.5);
    EXPECT_EQ(s, "héllo");
    EXPECT_EQ(raw, "raw");
    EXPECT_TRUE(back == bm);
    EXPECT_TRUE(r.at_end());
    EXPECT_FALSE(r.get_u8(u8));
}

TEST(Bytes, FailedReadsLeavePositionUnchanged) {
    // A string whose length claims far more than is present must fail without allocating.
    std::string buf;
    ByteWriter w(buf);
    w.put_u64(UINT64_MAX);
    w.put_bytes("abc");
    ByteReader r(buf);
    std::string s;
    Roaring bm;
    EXPECT_FALSE(r.get_str(s));
    EXPECT_EQ(r.position(), 0u);
    EXPECT_FALSE(r.get_bitmap(bm));
    EXPECT_EQ(r.position(), 0u);
    uint64_t u64;
    ASSERT_TRUE(r.get_u64(u64));
    EXPECT_FALSE(r.get_u64(u64));  // only 3 bytes left
    std::string_view v;
    EXPECT_FALSE(r.get_bytes(4, v));
    EXPECT_EQ(r.position(), 8u);
    // Bytes that are no bitmap at all, with an honest length.
    std::string junk;
    ByteWriter jw(junk);
    jw.put_u64(8);
    jw.put_bytes("notroar!");
    ByteReader jr(junk);
    EXPECT_FALSE(jr.get_bitmap(bm));
    EXPECT_EQ(jr.position(), 0u);
}

}  // namespace
