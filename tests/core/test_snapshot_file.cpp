// snapshot.bin: round trips of the current layout through the streaming writer and reader,
// the exact size of an empty index, refusal of damaged files, the older layouts and their
// conversion, the size limit and the CRC of what was read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap_ids.h"
#include "core/persist/snapshot_file.h"
#include "core/util/bytes.h"

namespace fs = std::filesystem;
using namespace quelvarn;
using quelvarn::testing_support::ids_of;

namespace {

// The tests expect this exact message for every damaged file, whatever the damage.
constexpr const char* kNoLayout = "snapshot.bin does not contain one complete known layout";

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Truncates first, so shorter bytes fully replace a longer earlier file.
void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// zlib CRC-32 over the whole buffer, seeded with the initial value crc32_z gives for no data. It
// is compared with the crc the reader reports, which shows that the reported crc covers exactly
// the file's bytes.
uint32_t crc_of(std::string_view bytes) {
    return static_cast<uint32_t>(::crc32_z(::crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                                           bytes.size()));
}

// Duplicate ids collapse: bitmap_of({0, 1, 0}) holds 0 and 1.
Roaring bitmap_of(std::initializer_list<uint32_t> ids) {
    Roaring bm;
    for (uint32_t id : ids) bm.add(id);
    return bm;
}

SharedBitmap shared(Roaring bm) { return std::make_shared<Roaring>(std::move(bm)); }

// Counts wrap to 16 bits: for seed 1 and n = 10000 the last entry is 1 + 7 x 9999 = 69994, stored
// as 69994 - 65536 = 4458.
TfList tf_list(size_t n, uint16_t seed) {
    TfList l;
    for (size_t i = 0; i < n; ++i) l.push_back(static_cast<uint16_t>(seed + i * 7));
    return l;
}

// The view only refers to the data, so d must outlive it. The term-frequency maps are passed as
// pointers, which lets a test hand the writer null for them.
SnapshotView view_of(const SnapshotData& d) {
    return SnapshotView{d.body_postings, d.title_postings, d.meta_str_index, d.meta_num_index, d.valid,
                        d.deleted,       d.ext_to_int,     d.doc_offsets,    d.docs_end,       d.ids_end,
                        d.titles_end,    d.meta_end,       d.doc_lengths,    &d.body_tf,       &d.title_tf,
                        d.unindexed_presence, d.meta_key_version};
}

// Big enough that bitmaps straddle the reader's buffer, one bitmap outgrows the writer's
// buffer, the id lists outgrow the reader's buffer and a count list spans several chunks.
SnapshotData sample() {
    SnapshotData d;
    // bitmap_of({i, i + 1, i * 7}) mixes neighbouring ids with spread-out ones; for i = 0 it
    // collapses to {0, 1}.
    for (uint32_t i = 0; i < 8000; ++i) d.body_postings["t" + std::to_string(i)] = shared(bitmap_of({i, i + 1, i * 7}));
    Roaring common;
    // The multiplier is odd, so multiplying modulo 2^32 maps distinct i to distinct ids: 400000
    // ids spread over the whole 32-bit range, which the next line checks come to more than 1 MiB
    // serialized.
    for (uint32_t i = 0; i < 400000; ++i) common.add(i * 2654435761u);
    EXPECT_GT(common.getSizeInBytes(true), size_t{1} << 20);
    d.body_postings["common"] = shared(std::move(common));
    d.title_postings["héllo"] = shared(bitmap_of({1, 2}));
    d.title_postings["empty"] = shared(Roaring());
    d.meta_str_index["color"]["red"] = shared(bitmap_of({1, 2}));
    // The length constructor keeps the leading zero byte, which a plain C string literal would end
    // at, so keys holding NUL must round trip.
    d.meta_str_index["color"][std::string("\0#bool:true", 11)] = shared(bitmap_of({3}));
    d.meta_str_index["tag"]["x"] = shared(bitmap_of({5}));
    auto price = std::make_shared<NumericBsiIndex>();
    price->insert(1, 2.5);
    price->insert(2, -3);
    price->insert(3, 1e300);
    d.meta_num_index["price"] = price;
    // An index with no values, so an empty numeric index is written and read too.
    d.meta_num_index["none"] = std::make_shared<NumericBsiIndex>();
    d.valid.addRange(0, 10000);
    d.deleted = bitmap_of({5, 7});
    // The multiplier is odd, so all 10000 keys (i + 1 from 1 to 10000) are distinct modulo 2^64.
    for (uint32_t i = 0; i < 10000; ++i) d.ext_to_int[0x9E3779B97F4A7C15ull * (i + 1)] = i;
    // One length per offset: the writer keeps lengths only then, as
    // WriterDropsTermFrequenciesAndLengthsItMayNotTrust shows.
    for (uint64_t i = 0; i < 40000; ++i) {
        d.doc_offsets.push_back(i * 1000 + 3);
        d.doc_lengths.push_back(static_cast<uint32_t>(i % 977));
    }
    // One past the last document: the last offset is 39999 x 1000 + 3 = 39999003, plus 1000.
    d.docs_end = 40000003;
    d.ids_end = 11;
    d.titles_end = 12;
    d.meta_end = 13;
    d.body_tf["common"] = tf_list(10000, 1);
    d.body_tf["t1"] = tf_list(3, 9);
    // An empty count list, so a term with no counts must also survive.
    d.body_tf["none"] = TfList();
    d.title_tf["héllo"] = tf_list(2, 4);
    d.unindexed_presence["blob"] = shared(bitmap_of({4}));
    d.unindexed_presence["nullish"] = shared(Roaring());
    d.meta_key_version = 1;
    return d;
}

template <class Map>
void expect_bitmap_maps_equal(const Map& a, const Map& b, const char* what) {
    // Equal sizes plus every key of a found in b with an equal bitmap means the maps are equal.
    // ASSERT here returns only from this helper.
    ASSERT_EQ(a.size(), b.size()) << what;
    for (const auto& [key, bm] : a) {
        auto it = b.find(key);
        ASSERT_TRUE(it != b.end()) << what << " lacks " << key;
        EXPECT_TRUE(*bm == *it->second) << what << " differs at " << key;
    }
}

void expect_num_equal(const NumericBsiIndex& a, const NumericBsiIndex& b, const std::string& field) {
    // Compares every slice, existence and the bounds, not only values looked up.
    for (int i = 0; i < NumericBsiIndex::kSlices; ++i) EXPECT_TRUE(a.slices[i] == b.slices[i]) << field << " slice " << i;
    EXPECT_TRUE(a.existence == b.existence) << field;
    EXPECT_EQ(a.min_key, b.min_key) << field;
    EXPECT_EQ(a.max_key, b.max_key) << field;
    EXPECT_EQ(a.max_bit, b.max_bit) << field;
}

void expect_tf_equal(const TfMap& a, const TfMap& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (const auto& [term, list] : a) {
        auto it = b.find(term);
        ASSERT_TRUE(it != b.end()) << what << " lacks " << term;
        EXPECT_EQ(list.to_vector(), it->second.to_vector()) << what << " differs at " << term;
    }
}

void expect_same(const SnapshotData& a, const SnapshotData& b) {
    expect_bitmap_maps_equal(a.body_postings, b.body_postings, "body_postings");
    expect_bitmap_maps_equal(a.title_postings, b.title_postings, "title_postings");
    ASSERT_EQ(a.meta_str_index.size(), b.meta_str_index.size());
    for (const auto& [field, keys] : a.meta_str_index) {
        ASSERT_TRUE(b.meta_str_index.contains(field)) << field;
        expect_bitmap_maps_equal(keys, b.meta_str_index.at(field), "meta_str_index");
    }
    ASSERT_EQ(a.meta_num_index.size(), b.meta_num_index.size());
    for (const auto& [field, idx] : a.meta_num_index) {
        ASSERT_TRUE(b.meta_num_index.contains(field)) << field;
        expect_num_equal(*idx, *b.meta_num_index.at(field), field);
    }
    EXPECT_TRUE(a.valid == b.valid);
    EXPECT_TRUE(a.deleted == b.deleted);
    EXPECT_TRUE(a.ext_to_int == b.ext_to_int);
    EXPECT_EQ(a.doc_offsets, b.doc_offsets);
    EXPECT_EQ(a.docs_end, b.docs_end);
    EXPECT_EQ(a.ids_end, b.ids_end);
    EXPECT_EQ(a.titles_end, b.titles_end);
    EXPECT_EQ(a.meta_end, b.meta_end);
    EXPECT_EQ(a.doc_lengths, b.doc_lengths);
    expect_tf_equal(a.body_tf, b.body_tf, "body_tf");
    expect_tf_equal(a.title_tf, b.title_tf, "title_tf");
    expect_bitmap_maps_equal(a.unindexed_presence, b.unindexed_presence, "unindexed_presence");
    EXPECT_EQ(a.meta_key_version, b.meta_key_version);
}

// Writes term frequencies the way the V4 test appends them to a V3 file: a u64 term count, then
// for each term its string, a u64 count and each uint16 as two bytes, low byte first.
void put_tf_map(ByteWriter& w, const TfMap& m) {
    w.put_u64(m.size());
    for (const auto& [term, list] : m) {
        w.put_str(term);
        w.put_u64(list.size());
        for (uint16_t c : list.to_vector()) {
            w.put_u8(static_cast<uint8_t>(c & 0xff));
            w.put_u8(static_cast<uint8_t>(c >> 8));
        }
    }
}

// Sets a variable for the life of the guard.
class ScopedEnv {
public:
    // name is kept as a pointer, so the string it points to must outlive the guard; the tests pass
    // literals.
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    const char* name_;
};

class SnapshotFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv_snapshot_XXXXXX";
        // A fresh directory per test, removed in TearDown, so tests never see each other's files.
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/snapshot.bin";
    }
    void TearDown() override { fs::remove_all(dir_); }

    LoadedSnapshot must_read(bool want_crc = true) {
        auto r = read_snapshot_file(path_, want_crc);
        EXPECT_TRUE(r.is_ok()) << r.error().message();
        // On failure or a missing file it records the failure and returns an empty snapshot, so
        // the test can go on and report further differences.
        if (!r.is_ok() || !r.value().has_value()) {
            ADD_FAILURE() << "no snapshot";
            return {};
        }
        return std::move(*r.value());
    }

    // The error of reading `bytes`, which must fail.
    Error read_error(std::string_view bytes) {
        write_file(path_, bytes);
        auto r = read_snapshot_file(path_, true);
        EXPECT_FALSE(r.is_ok());
        // An unexpected success yields a placeholder error whose kind and message fail the
        // caller's checks as well.
        return r.is_ok() ? Error::io(ErrorKind::Other, "loaded") : r.error();
    }

    std::string dir_;
    std::string path_;
};

TEST_F(SnapshotFile, RoundTripKeepsEveryFieldAndCrcCoversTheFile) {
    const SnapshotData d = sample();
    ASSERT_TRUE(write_snapshot_file(view_of(d), path_).is_ok());
    const std::string bytes = read_file(path_);

    LoadedSnapshot got = must_read();
    expect_same(d, got.data);
    // The crc is asked for by default and must equal the CRC-32 of the file as written; without it
    // none is given.
    EXPECT_EQ(got.crc, std::optional<uint32_t>(crc_of(bytes)));
    EXPECT_EQ(must_read(/*want_crc=*/false).crc, std::nullopt);

    // A rewrite over a longer file truncates it.
    SnapshotData small;
    small.meta_key_version = 3;
    ASSERT_TRUE(write_snapshot_file(view_of(small), path_).is_ok());
    expect_same(small, must_read().data);
}

TEST_F(SnapshotFile, WriterDropsTermFrequenciesAndLengthsItMayNotTrust) {
    SnapshotData d = sample();
    SnapshotView v = view_of(d);
    v.body_tf = nullptr;
    v.title_tf = nullptr;
    // 10 lengths against 40000 offsets, so the writer must leave all lengths out.
    v.doc_lengths = std::span<const uint32_t>(d.doc_lengths).first(10);  // not one per offset
    ASSERT_TRUE(write_snapshot_file(v, path_).is_ok());
    const LoadedSnapshot got = must_read();
    EXPECT_TRUE(got.data.body_tf.empty());
    EXPECT_TRUE(got.data.title_tf.empty());
    EXPECT_TRUE(got.data.doc_lengths.empty());
    EXPECT_EQ(got.data.doc_offsets, d.doc_offsets);
    // Dropping the untrusted parts leaves the rest, including the key version, as given.
    EXPECT_EQ(got.data.meta_key_version, 1u);
}

TEST_F(SnapshotFile, EmptyIndexHasItsExactSize) {
    SnapshotData d;
    d.meta_key_version = 7;
    ASSERT_TRUE(write_snapshot_file(view_of(d), path_).is_ok());
    // Ten maps and lists of zero entries, two empty bitmaps (8-byte length + 8 bytes), four u64
    // ends and the u32 key version.
    EXPECT_EQ(fs::file_size(path_), 10u * 8 + 2 * (8 + 8) + 4 * 8 + 4);
    expect_same(d, must_read().data);
}

TEST_F(SnapshotFile, DamagedFilesMatchNoLayout) {
    SnapshotData d = sample();
    d.body_postings.clear();  // keeps the file small
    ASSERT_TRUE(write_snapshot_file(view_of(d), path_).is_ok());
    const std::string good = read_file(path_);

    // Valid prefixes up to one count or length that claims far more than the file holds; a
    // reader that trusted it would ask for terabytes.
    const uint64_t huge = uint64_t{1} << 61;
    // Four zero u64 counts, then two empty bitmaps, a zero u64 count and an offset count of 2^61,
    // which needs far more bytes than the file holds.
    std::string empty_maps(4 * 8, '\0'), huge_offsets = empty_maps;
    {
        ByteWriter w(huge_offsets);
        w.put_bitmap(Roaring());
        w.put_bitmap(Roaring());
        w.put_u64(0);
        w.put_u64(huge);
    }
    std::string huge_term, huge_bitmap, huge_max = good;
    {
        // A map of one term whose string length claims 2^61 bytes.
        ByteWriter w(huge_term);
        w.put_u64(1);
        w.put_u64(huge);
    }
    {
        // One term "a" whose bitmap length claims 2^61 bytes.
        ByteWriter w(huge_bitmap);
        w.put_u64(1);
        w.put_str("a");
        w.put_u64(huge);
    }
    // The first count becomes all ones, the largest u64.
    std::memset(huge_max.data(), 0xff, 8);

    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"one byte more", good + '\0'},
        {"one byte less", good.substr(0, good.size() - 1)},
        {"empty file", ""},
        {"huge map count", huge_max},
        {"huge term length", huge_term},
        {"huge bitmap length", huge_bitmap},
        {"huge list count", huge_offsets},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const Error e = read_error(c.bytes);
        EXPECT_EQ(e.kind(), ErrorKind::InvalidData) << c.name;
        EXPECT_EQ(e.message(), kNoLayout) << c.name;
        // Refusing within 2 seconds shows the reader neither allocates nor loops for what a count
        // claims before seeing the file is too short.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
    }
}

TEST_F(SnapshotFile, OlderLayoutsLoadConverted) {
    SnapshotData d = sample();
    // encode_snapshot_v3 and the layouts derived from it are built from d without this bitmap.
    d.body_postings.erase("common");  // keeps the whole-file copies small
    const std::string v3 = encode_snapshot_v3(d);
    std::string v4 = v3;
    {
        ByteWriter w(v4);
        put_tf_map(w, d.body_tf);
        put_tf_map(w, d.title_tf);
    }
    // V2 is V3 without its trailing length list: a u64 count plus 4 bytes per length.
    const std::string v2 = v3.substr(0, v3.size() - (8 + 4 * d.doc_lengths.size()));

    struct Case {
        const char* name;
        // References to v4, v3 and v2, which outlive the array.
        const std::string& bytes;
        bool has_lengths, has_tf;
    };
    const Case cases[] = {
        {"V4", v4, true, true},
        {"V3", v3, true, false},
        {"V2", v2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path_, c.bytes);
        const LoadedSnapshot got = must_read();
        SnapshotData want = d;
        if (!c.has_lengths) want.doc_lengths.clear();
        if (!c.has_tf) want.body_tf.clear(), want.title_tf.clear();
        // No older layout holds unindexed presence or a key version, so they load empty and 0.
        want.unindexed_presence.clear();
        want.meta_key_version = 0;
        expect_same(want, got.data);
        // The crc covers the old file as read, not a converted form.
        EXPECT_EQ(got.crc, std::optional<uint32_t>(crc_of(c.bytes)));
    }
}

TEST_F(SnapshotFile, V1NumericIndexIsRebuiltFromItsFloatKeys) {
    // Docs 0..3 hold -1.5, 0.0, -0.0 and 2.25; doc 4's key decodes to a NaN and is dropped.
    const std::vector<float> values = {-1.5f, 0.0f, -0.0f, 2.25f, std::numeric_limits<float>::quiet_NaN()};
    std::array<Roaring, 32> slices;
    Roaring existence;
    for (uint32_t doc = 0; doc < values.size(); ++doc) {
        const uint32_t bits = std::bit_cast<uint32_t>(values[doc]);
        // Negative floats have all bits flipped and others get the sign bit set, so the unsigned
        // order of keys follows the float order; -0.0 becomes 0x7FFFFFFF and 0.0 becomes
        // 0x80000000.
        const uint32_t key = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
        existence.add(doc);
        for (int b = 0; b < 32; ++b)
            if (key & (uint32_t{1} << b)) slices[b].add(doc);
    }
    std::string bytes;
    ByteWriter w(bytes);
    // Zero entries for the body and title postings and the string index, then one numeric field
    // named "n".
    for (int i = 0; i < 3; ++i) w.put_u64(0);  // postings and string index
    w.put_u64(1);
    w.put_str("n");
    for (const Roaring& s : slices) w.put_bitmap(s);
    w.put_bitmap(existence);
    w.put_u32(0xffffffffu), w.put_u32(7), w.put_u8(1);  // read, never used
    // The valid bitmap holds docs 0 to 4 and the deleted bitmap after it is empty.
    w.put_bitmap(bitmap_of({0, 1, 2, 3, 4}));
    w.put_bitmap(Roaring());
    w.put_u64(1), w.put_u64(42), w.put_u32(4);  // one id
    w.put_u64(0);                               // no offsets
    // Four u64 ends; the last, 103, is read as meta_end.
    for (uint64_t end : {100, 101, 102, 103}) w.put_u64(end);
    write_file(path_, bytes);

    const LoadedSnapshot got = must_read();
    EXPECT_EQ(got.crc, std::optional<uint32_t>(crc_of(bytes)));
    EXPECT_EQ(got.data.ext_to_int.at(42), 4u);
    EXPECT_EQ(got.data.meta_end, 103u);
    EXPECT_EQ(got.data.meta_key_version, 0u);
    ASSERT_TRUE(got.data.meta_num_index.contains("n"));
    const NumericBsiIndex& n = *got.data.meta_num_index.at("n");

    NumericBsiIndex direct;
    // Only the four non-NaN values, so the rebuilt index must match one filled directly.
    for (uint32_t doc = 0; doc < 4; ++doc) direct.insert(doc, values[doc]);
    expect_num_equal(direct, n, "n");

    const Roaring all = bitmap_of({0, 1, 2, 3, 4});
    using ids = std::vector<uint32_t>;
    EXPECT_EQ(ids_of(n.existence), (ids{0, 1, 2, 3}));
    // Both zeros count as equal to 0.0: doc 1 (0.0) and doc 2 (-0.0).
    EXPECT_EQ(ids_of(n.equal_to(all, 0.0)), (ids{1, 2}));
    EXPECT_EQ(ids_of(n.equal_to(all, -1.5)), (ids{0}));
    EXPECT_EQ(ids_of(n.greater_than(all, 0.0)), (ids{3}));
    EXPECT_EQ(ids_of(n.less_or_equal(all, 0.0)), (ids{0, 1, 2}));
    EXPECT_EQ(ids_of(n.greater_or_equal(all, -1.5)), (ids{0, 1, 2, 3}));
    EXPECT_EQ(n.get_value(3), std::optional<double>(2.25));
}

TEST_F(SnapshotFile, SizeLimitComesFromTheEnvironment) {
    SnapshotData d;
    ASSERT_TRUE(write_snapshot_file(view_of(d), path_).is_ok());
    const uint64_t size = fs::file_size(path_);
    // With the variable unset the limit is 2^34 bytes.
    EXPECT_EQ(max_snapshot_bytes(), uint64_t{17179869184});
    {
        // A limit one byte below the file's size refuses it and names both numbers.
        ScopedEnv env("QUELVARN_MAX_SNAPSHOT_BYTES", std::to_string(size - 1));
        auto r = read_snapshot_file(path_, false);
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
        EXPECT_EQ(r.error().message(), "snapshot.bin exceeds sane limit: " + std::to_string(size) + " bytes > " +
                                           std::to_string(size - 1) + " bytes");
    }
    // A limit equal to the size passes, so a file of exactly the limit is accepted.
    ScopedEnv env("QUELVARN_MAX_SNAPSHOT_BYTES", std::to_string(size));
    must_read();
}

TEST_F(SnapshotFile, MissingFileIsNoSnapshot) {
    auto r = read_snapshot_file(dir_ + "/absent.bin", true);
    // A missing file is not an error: the result is ok and empty.
    ASSERT_TRUE(r.is_ok()) << r.error().message();
    EXPECT_FALSE(r.value().has_value());
}

TEST_F(SnapshotFile, WriteErrorsAreReturned) {
    const SnapshotData d = sample();
    // Writing to /dev/full fails with ENOSPC, which must come back with its errno.
    const Status full = write_snapshot_file(view_of(d), "/dev/full");
    ASSERT_FALSE(full.is_ok());
    EXPECT_EQ(full.error().os_errno(), ENOSPC);
    // The parent directory does not exist, so opening the file fails with NotFound.
    const Status no_dir = write_snapshot_file(view_of(d), dir_ + "/missing/snapshot.bin.tmp");
    ASSERT_FALSE(no_dir.is_ok());
    EXPECT_EQ(no_dir.error().kind(), ErrorKind::NotFound);
}

}  // namespace
