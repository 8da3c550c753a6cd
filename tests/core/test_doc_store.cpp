// The document store: file sizing at open, record round trips, growth steps and the rebuild
// of offsets tables and of the external-id map.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include "core/index/doc_store.h"

namespace fs = std::filesystem;
using namespace quelvarn;

namespace {

// Gives each test its own directory made by mkdtemp and removes it recursively on destruction, so
// store files never leak between cases. mkdtemp rewrites the local template in place, which is why
// path_ copies it before the buffer goes out of scope.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qv-docstore-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // Overwrites any existing value. The destructor unsets the variable instead of restoring an
    // earlier value. Only the pointer is kept, so the name must outlive the object; every caller
    // passes a string literal.
    ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    const char* name_;
};

// A failed open is recorded through EXPECT together with the store's error message, so the failing
// case shows why it could not open.
DocStore open_ok(const std::string& dir, bool read_only = false) {
    auto r = DocStore::open(dir, read_only);
    EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error().message());
    return r.take_value();
}

// Creates or truncates the file and fills it with len zero bytes; a len of 0 leaves an empty file.
// Zeroed offset tables make every slot point at byte 0.
void write_file(const std::string& path, size_t len) {
    std::ofstream f(path, std::ios::binary);
    f << std::string(len, '\0');
}

}  // namespace

TEST(DocStoreOpen, FreshDirectoryGetsPreallocatedFiles) {
    TempDir d;
    DocStore s = open_ok(d.path());
    // The body blob starts at 64 MiB (67108864), the other three blobs at 16 MiB, and each offsets
    // table at 100000 slots of 8 bytes.
    EXPECT_EQ(fs::file_size(d.file("docs.bin")), 67108864u);
    for (const char* f : {"ids.bin", "titles.bin", "metadata.bin"}) EXPECT_EQ(fs::file_size(d.file(f)), 16777216u) << f;
    for (const char* f : {"ids_offsets.bin", "titles_offsets.bin", "meta_offsets.bin"}) {
        EXPECT_EQ(fs::file_size(d.file(f)), 800000u) << f;
    }
    EXPECT_EQ(s.offset_slots, 100000u);
    EXPECT_EQ(s.next_id(), 0u);
}

TEST(DocStoreOpen, OffsetTablesAreEqualizedToTheLongestWholeSlotCount) {
    struct Case {
        size_t ids, titles, meta;
        uint64_t slots;
    };
    // The slot count is the longest table's size divided by 8, rounded down: 800008/8 = 100001,
    // 800007/8 = 100000.875 → 100000, 900000/8 = 112500, 960004/8 = 120000.5 → 120000. Every table
    // is then resized to that count, but never below 100000 slots.
    const Case cases[] = {
        {800008, 800008, 800008, 100001},  // one slot above the floor
        {800007, 800007, 800007, 100000},  // partial last slot is cut
        {900000, 800000, 0, 112500},       // shorter tables are zero-extended
        {800000, 960004, 800000, 120000},  // titles is the longest, rounded down
    };
    for (const Case& c : cases) {
        TempDir d;
        write_file(d.file("ids_offsets.bin"), c.ids);
        write_file(d.file("titles_offsets.bin"), c.titles);
        write_file(d.file("meta_offsets.bin"), c.meta);
        DocStore s = open_ok(d.path());
        EXPECT_EQ(s.offset_slots, c.slots) << c.ids << "/" << c.titles << "/" << c.meta;
        for (const char* f : {"ids_offsets.bin", "titles_offsets.bin", "meta_offsets.bin"}) {
            // In the second case this cuts 800007-byte tables down to 800000, dropping the partial
            // slot.
            EXPECT_EQ(fs::file_size(d.file(f)), std::max<uint64_t>(c.slots, 100000) * 8) << f;
        }
    }
}

TEST(DocStoreOpen, ReadOnlyNeitherCreatesNorGrowsFiles) {
    TempDir d;
    // In read-only mode a missing file is an error of kind NotFound carrying the OS message, not a
    // prompt to create the file.
    auto missing = DocStore::open(d.path(), true);
    ASSERT_FALSE(missing.is_ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

    // Once empty files exist, a read-only open succeeds without resizing them, and reads of id 0
    // return empty strings instead of failing.
    for (int f = 0; f < kDataFileCount; ++f) write_file(d.file(kDataFileNames[f]), 0);
    DocStore s = open_ok(d.path(), true);
    EXPECT_EQ(fs::file_size(d.file("docs.bin")), 0u);
    EXPECT_EQ(s.get_document(0), "");
    EXPECT_EQ(s.get_external_id(0), "");
}

TEST(DocStoreRecords, RoundTripAndAbsentFields) {
    TempDir d;
    DocStore s = open_ok(d.path());
    // Ids come from the append order starting at 0, and empty strings are stored as records too.
    auto a = s.append_document("doc-a", "body of a", "Title A", "{\"k\":1}");
    auto b = s.append_document("doc-b", "", "", "{}");
    ASSERT_TRUE(a.is_ok() && b.is_ok());
    EXPECT_EQ(a.value(), 0u);
    EXPECT_EQ(b.value(), 1u);
    EXPECT_EQ(s.get_document(0), "body of a");
    EXPECT_EQ(s.get_external_id(0), "doc-a");
    EXPECT_EQ(s.get_title(0), "Title A");
    EXPECT_EQ(s.get_metadata(0), "{\"k\":1}");
    EXPECT_EQ(s.document_len(0), 9u);
    EXPECT_EQ(s.get_title(1), "");  // absent title is an empty record
    EXPECT_EQ(s.get_document(1), "");
    EXPECT_EQ(s.get_metadata(1), "{}");
    // Ids never assigned, from just past the last id up to near the uint32 limit, read as empty in
    // every field rather than failing.
    for (uint32_t never : {2u, 99999u, 4000000000u}) {
        EXPECT_EQ(s.get_document(never), "");
        EXPECT_EQ(s.get_external_id(never), "");
        EXPECT_EQ(s.get_title(never), "");
        EXPECT_EQ(s.get_metadata(never), "");
    }
    // Each record is a 4-byte length prefix followed by its bytes: "doc-a" and "doc-b" give 9 + 9
    // = 18, and the bodies give 4+9 for "body of a" plus 4 for the empty body. The second body
    // therefore starts at byte 13.
    EXPECT_EQ(s.ids_end, (4 + 5) * 2u);
    EXPECT_EQ(s.docs_end, 4 + 9 + 4u);
    EXPECT_EQ(s.doc_offsets, (std::vector<uint64_t>{0, 13}));
}

TEST(DocStoreRecords, InvalidUtf8ReadsBackWithReplacementCharacters) {
    TempDir d;
    DocStore s = open_ok(d.path());
    // Each blob is written with its raw bytes. The expected values show every ill-formed sequence
    // coming back as a replacement character when read.
    ASSERT_TRUE(s.append_document("id\xff", "a\xc3(b\xe2\x82", "t\xed\xa0\x80", "{}").is_ok());
    EXPECT_EQ(s.get_external_id(0), "id\xEF\xBF\xBD");
    EXPECT_EQ(s.get_document(0), "a\xEF\xBF\xBD(b\xEF\xBF\xBD");
    // A surrogate's three bytes are three ill-formed units.
    EXPECT_EQ(s.get_title(0), "t\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(DocStoreRecords, DamagedLengthsReadAsEmpty) {
    TempDir d;
    DocStore s = open_ok(d.path());
    ASSERT_TRUE(s.append_document("x", "content", "title", "{}").is_ok());
    // A body offset pointing past the map, and a title slot pointing past the tracked end.
    s.doc_offsets.set(0, s.mapped_len(kDocs) - 2);
    EXPECT_EQ(s.get_document(0), "");
    // A titles_end of 0 puts the title's slot offset past the tracked end, so it reads as empty
    // even though the bytes are still in the map.
    s.titles_end = 0;
    EXPECT_EQ(s.get_title(0), "");
}

TEST(DocStoreRecords, ReopenedStoreReadsThroughPersistedEnds) {
    TempDir d;
    uint64_t ids_end, titles_end, meta_end, docs_end;
    std::vector<uint64_t> offsets;
    {
        DocStore s = open_ok(d.path());
        ASSERT_TRUE(s.append_document("one", "first body", "", "{\"a\":1}").is_ok());
        ASSERT_TRUE(s.append_document("two", "second body", "T2", "{}").is_ok());
        ids_end = s.ids_end, titles_end = s.titles_end, meta_end = s.meta_end, docs_end = s.docs_end;
        offsets = s.doc_offsets.to_vector();
    }
    // The test copies the tracked ends and body offsets back by hand, and the reads below go
    // through those values to reach the records persisted in the blob files.
    DocStore s = open_ok(d.path());
    s.ids_end = ids_end, s.titles_end = titles_end, s.meta_end = meta_end, s.docs_end = docs_end;
    s.doc_offsets = offsets;
    EXPECT_EQ(s.get_document(1), "second body");
    EXPECT_EQ(s.get_external_id(0), "one");
    EXPECT_EQ(s.get_title(1), "T2");
    EXPECT_EQ(s.get_metadata(0), "{\"a\":1}");
}

TEST(DocStoreGrowth, OffsetSlotsGrowByFactorOrFloor) {
    struct Case {
        const char* growth;
        uint64_t expected;
    };
    // The expected counts match the larger of old slots × factor and the request + 10000: the
    // default 1.5 gives 150000, "1.0" gives 110000, "2" gives 200000, and an unparsable value
    // falls back to the default.
    const Case cases[] = {{nullptr, 150000}, {"1.0", 110000}, {"2", 200000}, {"junk", 150000}};
    for (const Case& c : cases) {
        TempDir d;
        std::unique_ptr<ScopedEnv> env;
        if (c.growth) env = std::make_unique<ScopedEnv>("QUELVARN_CAPACITY_GROWTH", c.growth);
        DocStore s = open_ok(d.path());
        // A request below the slot count is served without resizing.
        ASSERT_TRUE(s.ensure_capacity(99999).is_ok());
        EXPECT_EQ(s.offset_slots, 100000u) << "fits without growing";
        ASSERT_TRUE(s.ensure_capacity(100000).is_ok());  // what inserting id 99999 asks for
        EXPECT_EQ(s.offset_slots, c.expected) << (c.growth ? c.growth : "default");
        for (const char* f : {"ids_offsets.bin", "titles_offsets.bin", "meta_offsets.bin"}) {
            EXPECT_EQ(fs::file_size(d.file(f)), c.expected * 8) << f;
        }
    }
}

TEST(DocStoreGrowth, LargeRequestGrowsPastIt) {
    TempDir d;
    DocStore s = open_ok(d.path());
    ASSERT_TRUE(s.ensure_capacity(400000).is_ok());
    // 400000 exceeds 1.5 × 100000, so the result is the request plus 10000.
    EXPECT_EQ(s.offset_slots, 410000u);
    // 2^61 slots of 8 bytes each would need 2^64 bytes. The call fails with InvalidData and leaves
    // the slot count untouched.
    auto overflow = s.ensure_capacity(uint64_t{1} << 61);
    ASSERT_FALSE(overflow.is_ok());
    EXPECT_EQ(overflow.error().message(), "offset slot count overflow");
    EXPECT_EQ(overflow.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(s.offset_slots, 410000u);
}

TEST(DocStoreGrowth, BlobsGrowInLargeStepsAndKeepEarlierRecords) {
    TempDir d;
    DocStore s = open_ok(d.path());
    ASSERT_TRUE(s.append_document("small", "tiny", "", "{}").is_ok());
    // A body larger than the whole preallocation: grows by twice its record size.
    const std::string big(70 * 1024 * 1024, 'x');
    ASSERT_TRUE(s.append_document("big", big, "", "{}").is_ok());
    // The body record is 70 MiB + 4 bytes, larger than the free space, so docs.bin grows by twice
    // that size on top of the preallocation.
    EXPECT_EQ(fs::file_size(d.file("docs.bin")), 67108864u + 2 * (big.size() + 4));
    // Two 9 MB titles: the second crosses the 16 MiB reserve and grows titles.bin by twice
    // its record size.
    const std::string title(9000000, 't');
    ASSERT_TRUE(s.append_document("t1", "b", title, "{}").is_ok());
    // One record of 9000004 bytes still fits in 16777216 bytes.
    EXPECT_EQ(fs::file_size(d.file("titles.bin")), 16777216u);
    ASSERT_TRUE(s.append_document("t2", "b", title, "{}").is_ok());
    // Two records take 18000008 bytes, more than the 16 MiB reserve, so titles.bin grows by 2 ×
    // 9000004.
    EXPECT_EQ(fs::file_size(d.file("titles.bin")), 16777216u + 2 * (title.size() + 4));
    // Earlier records must still read correctly after the remapping.
    EXPECT_EQ(s.get_document(0), "tiny");
    EXPECT_EQ(s.get_document(1).size(), big.size());
    EXPECT_EQ(s.get_title(2), title);
    EXPECT_EQ(s.get_title(3), title);
    EXPECT_EQ(s.get_external_id(3), "t2");
}

TEST(DocStoreGrowth, ManyDocumentsCrossTheSlotFloor) {
    TempDir d;
    DocStore s = open_ok(d.path());
    for (uint32_t i = 0; i < 100001; ++i) {
        ASSERT_TRUE(s.append_document("id" + std::to_string(i), "b", "", "{}").is_ok());
    }
    // Appending id 100000 needs a slot beyond the floor of 100000, so the default factor grows the
    // tables to 150000.
    EXPECT_EQ(s.offset_slots, 150000u);
    EXPECT_EQ(s.get_external_id(0), "id0");
    EXPECT_EQ(s.get_external_id(99999), "id99999");
    EXPECT_EQ(s.get_external_id(100000), "id100000");
}

TEST(DocStoreRebuild, OffsetTablesAreRecoveredFromTheBlobs) {
    TempDir d;
    DocStore s = open_ok(d.path());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(s.append_document("id" + std::to_string(i), "body", i % 2 ? "T" : "", "{\"i\":1}").is_ok());
    }
    {
        // Wipe the three tables on disk, then rebuild through a fresh open.
        for (const char* f : {"ids_offsets.bin", "titles_offsets.bin", "meta_offsets.bin"}) write_file(d.file(f), 800000);
    }
    DocStore r = open_ok(d.path());
    // Body offsets and tracked ends come from the first store, so the rebuild knows how many
    // records each blob holds.
    r.doc_offsets = s.doc_offsets.to_vector();
    r.ids_end = s.ids_end, r.titles_end = s.titles_end, r.meta_end = s.meta_end, r.docs_end = s.docs_end;
    EXPECT_EQ(r.get_external_id(3), "id0");  // every slot is 0 now
    ASSERT_TRUE(r.rebuild_offset_tables().is_ok());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(r.get_external_id(i), "id" + std::to_string(i));
        EXPECT_EQ(r.get_title(i), i % 2 ? "T" : "");
        EXPECT_EQ(r.get_metadata(i), "{\"i\":1}");
    }
}

TEST(DocStoreRebuild, ErrorsNameTheTableAndTheProblem) {
    struct Case {
        const char* what;
        std::function<void(DocStore&)> damage;
        std::string message;
    };
    // Three documents: ids records are 4+3 bytes each ("idN"), titles "T" (5 bytes) or empty
    // (4 bytes), metadata "{}" (6 bytes).
    const std::vector<Case> cases = {
        {"tracked end beyond the map", [](DocStore& s) { s.ids_end = s.mapped_len(kIds) + 1; },
         "ids_offsets rebuild: tracked blob length 16777217 exceeds mapping 16777216"},
        {"more records than ids", [](DocStore& s) { s.doc_offsets.pop_back(); },
         "ids_offsets rebuild: more records than the 2 internal ids"},
        {"cut inside a length prefix", [](DocStore& s) { s.ids_end = 16; },
         "ids_offsets rebuild: truncated length prefix at byte 14"},
        {"cut inside a record", [](DocStore& s) { s.titles_end = 8; },
         "titles_offsets rebuild: record at byte 4 runs past blob length 8"},
        {"fewer records than ids", [](DocStore& s) { s.doc_offsets.push_back(0); },
         "ids_offsets rebuild: found 3 records (21 bytes), expected 4 records / 21 bytes"},
        {"metadata short by a record", [](DocStore& s) { s.meta_end = 12; },
         "metadata_offsets rebuild: found 2 records (12 bytes), expected 3 records / 12 bytes"},
    };
    for (const Case& c : cases) {
        TempDir d;
        DocStore s = open_ok(d.path());
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(s.append_document("id" + std::to_string(i), "b", i == 1 ? "T" : "", "{}").is_ok());
        }
        c.damage(s);
        Status st = s.rebuild_offset_tables();
        ASSERT_FALSE(st.is_ok()) << c.what;
        EXPECT_EQ(st.error().message(), c.message) << c.what;
        EXPECT_EQ(st.error().kind(), ErrorKind::InvalidData);
    }
}

TEST(DocStoreRebuild, FailureInOneTableLeavesTheLaterTablesAlone) {
    TempDir d;
    DocStore s = open_ok(d.path());
    for (int i = 0; i < 3; ++i) {
        const std::string meta = "{\"m\":" + std::to_string(i) + "}";
        ASSERT_TRUE(s.append_document("id" + std::to_string(i), "b", "T", meta).is_ok());
    }
    // Zero metadata slot 2 behind the store's back (the map is shared with the file).
    const int fd = ::open(d.file("meta_offsets.bin").c_str(), O_WRONLY);
    const uint64_t zero = 0;
    // Slot 2 starts at byte 16. The store maps the same file, so it sees the zero at once and
    // reads record 0.
    ASSERT_EQ(::pwrite(fd, &zero, 8, 16), 8);
    ::close(fd);
    EXPECT_EQ(s.get_metadata(2), "{\"m\":0}");
    // The title records sit at bytes 0–4 and 5–9. An end of 9 leaves the record at byte 5 one byte
    // short.
    s.titles_end = 9;  // titles are 5-byte records: this cuts the second one in half
    Status st = s.rebuild_offset_tables();
    ASSERT_FALSE(st.is_ok());
    EXPECT_EQ(st.error().message(), "titles_offsets rebuild: record at byte 5 runs past blob length 9");
    // The rebuild stops at titles, before metadata, so the zeroed metadata slot survives the
    // failed call.
    EXPECT_EQ(s.get_metadata(2), "{\"m\":0}") << "metadata table must not be rewritten";
    // 15 is the true end of three 5-byte title records. The full rebuild then restores slot 2.
    s.titles_end = 15;
    ASSERT_TRUE(s.rebuild_offset_tables().is_ok());
    EXPECT_EQ(s.get_metadata(2), "{\"m\":2}");
}

TEST(DocStoreIds, ExternalIdMapConfirmsStoredIds) {
    TempDir d;
    DocStore s = open_ok(d.path());
    for (const char* id : {"alpha", "beta", "", "gamma"}) {
        auto r = s.append_document(id, "b", "", "{}");
        ASSERT_TRUE(r.is_ok());
    }
    Roaring valid;
    // The valid set is {0, 2, 3}. The map is built only from those ids, so "beta" at id 1 is left
    // out and three entries remain.
    valid.addMany(4, std::vector<uint32_t>{0, 1, 2, 3}.data());
    valid.remove(1);
    s.rebuild_ext_to_int(valid);
    EXPECT_EQ(s.ext_to_int.size(), 3u);
    EXPECT_TRUE(s.ext_id_present("alpha"));
    EXPECT_FALSE(s.ext_id_present("beta"));  // not live
    EXPECT_TRUE(s.ext_id_present(""));        // the empty id is an id like any other
    EXPECT_EQ(s.lookup_ext_id("gamma"), std::optional<uint32_t>(3));
    // A hash that maps to a different stored id is not a match.
    s.ext_to_int[fnv1a64("delta")] = 0;
    EXPECT_FALSE(s.ext_id_present("delta"));
}

TEST(DocStoreIds, Fnv1aMatchesKnownValues) {
    // These are the standard 64-bit FNV-1a results. The empty string gives the offset basis
    // unchanged, since no bytes are folded in.
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}
