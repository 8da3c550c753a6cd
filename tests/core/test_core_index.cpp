// The writer's index: what one insertion or deletion does to every member and to the delta,
// and how published snapshots stay unchanged while the writer goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core_index_fixture.h"
#include "failing_allocations.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <map>
#include <random>
#include <shared_mutex>

#include "core/index/core_index.h"
#include "core/mvcc/publish.h"
#include "core/wal/wal_record.h"
#include "core/wal/wal_replay.h"

namespace fs = std::filesystem;
using namespace quelvarn;

namespace {

class IndexFixture : public testing_support::CoreIndexFixture {
protected:

    void add(const std::string& id, const std::string& body, std::optional<std::string> title = std::nullopt,
             const std::string& meta = "{}", const SkipFields* skip = nullptr) {
        std::optional<std::string_view> t;
        if (title) t = *title;
        Status s = core_->insert_in_mem_inner(id, body, t, meta, skip, true);
        ASSERT_TRUE(s.is_ok()) << s.error().message();
        republish(*core_, st_);
    }

    static std::vector<uint32_t> ids(const SharedBitmap& b) {
        std::vector<uint32_t> out;
        if (b) for (uint32_t v : *b) out.push_back(v);
        return out;
    }
    static SharedBitmap find(const PostingsMap& m, const std::string& term) {
        auto it = m.find(term);
        return it == m.end() ? nullptr : it->second;
    }
    static std::vector<uint16_t> tf(const TfMap& m, const std::string& term) {
        auto it = m.find(term);
        return it == m.end() ? std::vector<uint16_t>{} : it->second.to_vector();
    }

    // A term's ids and counts in one field over the writer's base and delta together.
    std::vector<uint32_t> postings(bool title, const std::string& term) const {
        const CoreIndex& c = *core_;
        std::vector<uint32_t> out = ids(find(title ? c.base->title_postings : c.base->body_postings, term));
        if (const auto* t = (title ? c.delta_postings->title : c.delta_postings->body).find(term)) {
            for (uint64_t p : t->packed) out.push_back(FieldPostingsLog::Term::id_of(p));
        }
        return out;
    }
    std::vector<uint16_t> counts(bool title, const std::string& term) const {
        const CoreIndex& c = *core_;
        std::vector<uint16_t> out = tf(title ? c.base->title_tf : c.base->body_tf, term);
        if (const auto* t = (title ? c.delta_postings->title : c.delta_postings->body).find(term)) {
            for (uint64_t p : t->packed) out.push_back(FieldPostingsLog::Term::count_of(p));
        }
        return out;
    }

    // What a reader pins now: publication is deferred until someone reads.
    std::shared_ptr<const Snapshot> pinned_now() { return load_published(core_lock_, *core_, st_); }

    std::shared_mutex core_lock_;
};

}  // namespace

TEST_F(IndexFixture, InsertCountsBodyAndTitleTermsAndMirrorsTheDelta) {
    add("d1", "apple apple banana apple", std::string("Apple pie"));
    CoreIndex& c = *core_;
    EXPECT_EQ(postings(false, "apple"), std::vector<uint32_t>{0});
    EXPECT_EQ(counts(false, "apple"), std::vector<uint16_t>{3});
    EXPECT_EQ(counts(true, "apple"), std::vector<uint16_t>{1});
    EXPECT_EQ(counts(true, "pie"), std::vector<uint16_t>{1});
    EXPECT_EQ(c.doc_lengths, std::vector<uint32_t>{6});
    EXPECT_EQ(c.total_doc_length, 6u);
    EXPECT_EQ(c.delta.doc_lengths.to_vector(), std::vector<uint32_t>{6});
    ASSERT_NE(c.delta_postings->body.find("banana"), nullptr);
    EXPECT_TRUE(c.delta.valid.contains(0));
    EXPECT_TRUE(c.store.ext_id_present("d1"));

    add("d2", "banana", std::nullopt);
    EXPECT_EQ(postings(false, "banana"), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(counts(false, "banana"), (std::vector<uint16_t>{1, 1}));
    EXPECT_TRUE(postings(true, "banana").empty());
    EXPECT_EQ(c.total_doc_length, 7u);
}

TEST_F(IndexFixture, TermsOfEveryLengthKeepTheirOwnPostingsInTheLog) {
    // Around the length a log entry keeps inside itself: terms that differ only past it, a
    // term that is a prefix of a longer one, and enough terms to make the directory grow.
    const std::string p16 = "abcdefghijklmnop";
    std::vector<std::string> words{p16.substr(0, 11), p16.substr(0, 12), p16.substr(0, 13), p16.substr(0, 12) + "x",
                                   p16,  p16 + "q", p16 + "r", p16 + p16 + "zz"};
    // Two terms whose hashes share the high half, which is all the directory keeps of a term:
    // the second, logged once the first is known, must not be taken for it.
    std::map<uint64_t, std::string> by_high;
    std::string collides_with_earlier;
    for (int i = 0; collides_with_earlier.empty(); ++i) {
        const std::string w = "c" + std::to_string(i);
        const auto [it, fresh] = by_high.emplace(term_hash(w) >> 33, w);
        if (!fresh) {
            words.push_back(it->second);
            collides_with_earlier = w;
        }
    }
    for (int i = 0; i < 3000; ++i) words.push_back(std::string(2 + i % 37, 'k') + "x" + std::to_string(i));
    std::string first_doc, second_doc;
    for (size_t i = 0; i < words.size(); ++i) {
        first_doc += words[i] + " ";
        if (i % 2 == 0) second_doc += words[i] + " " + words[i] + " ";
    }
    add("d1", first_doc, std::nullopt);
    add("d2", second_doc, std::nullopt);
    add("d3", "some other words " + collides_with_earlier, std::nullopt);
    for (size_t i = 0; i < words.size(); ++i) {
        const bool twice = i % 2 == 0;
        ASSERT_EQ(postings(false, words[i]), twice ? (std::vector<uint32_t>{0, 1}) : (std::vector<uint32_t>{0})) << words[i];
        ASSERT_EQ(counts(false, words[i]), twice ? (std::vector<uint16_t>{1, 2}) : (std::vector<uint16_t>{1})) << words[i];
    }
    EXPECT_EQ(postings(false, collides_with_earlier), std::vector<uint32_t>{2});
    EXPECT_TRUE(postings(false, p16 + "s").empty());
    EXPECT_TRUE(postings(false, p16.substr(0, 14)).empty());
}

TEST(TfListChunks, CopiesShareChunksAndNeverOverwriteEachOthersCounts) {
    TfList list;
    for (size_t i = 0; i < TfList::kChunk + 10; ++i) list.push_back(static_cast<uint16_t>(i % 7));
    const std::vector<uint16_t> before = list.to_vector();
    TfList published = list;  // a snapshot's copy now shares its chunks
    list.push_back(99);
    EXPECT_EQ(list.chunk_data(1), published.chunk_data(1)) << "the last chunk had room: appended in place";
    EXPECT_EQ(published.to_vector(), before);
    std::vector<uint16_t> want = before;
    want.push_back(99);
    EXPECT_EQ(list.to_vector(), want);

    // A second copy of the published list appends where the first already wrote: it must take
    // a chunk of its own, and both keep their counts.
    TfList other = published;
    other.push_back(5);
    EXPECT_NE(other.chunk_data(1), list.chunk_data(1));
    other.append(std::vector<uint16_t>(TfList::kChunk, 3));  // fills the chunk and starts another
    EXPECT_EQ(list.to_vector(), want);
    EXPECT_EQ(published.to_vector(), before);
    std::vector<uint16_t> other_want = before;
    other_want.push_back(5);
    other_want.insert(other_want.end(), TfList::kChunk, 3);
    EXPECT_EQ(other.to_vector(), other_want);

    // Once nothing else holds its last chunk, the writer's list grows it where it is.
    published = TfList();
    for (uint16_t v = 0; v < 600; ++v) {
        list.push_back(v);
        want.push_back(v);
    }
    EXPECT_EQ(list.to_vector(), want);
    EXPECT_EQ(other.to_vector(), other_want);
}

TEST(TfListChunks, ShortListsKeepTheirCountsWhenACopyOrTheyThemselvesOutgrowTheirChunk) {
    // More counts than a list keeps inside itself: they go to a short chunk.
    const std::vector<uint16_t> first{4, 1, 2, 6, 6, 6, 6};
    static_assert(TfList::kSmall < 7);
    TfList list;
    list.append(first);
    TfList published = list;  // a snapshot's copy shares the short chunk
    list.push_back(9);
    // Past the short chunk's room while it is shared: the writer's list needs a chunk of its own.
    for (uint16_t v = 10; v < 40; ++v) list.push_back(v);
    EXPECT_EQ(published.to_vector(), first);
    std::vector<uint16_t> want = first;
    want.push_back(9);
    for (uint16_t v = 10; v < 40; ++v) want.push_back(v);
    EXPECT_EQ(list.to_vector(), want);

    // Up to kSmall counts live in the list itself: copies are independent, and the list moves
    // them into a chunk when it outgrows them.
    TfList small;
    small.append(std::vector<uint16_t>{7, 8});
    TfList small_copy = small;
    small.push_back(9);
    small_copy.push_back(5);
    EXPECT_EQ(small.to_vector(), (std::vector<uint16_t>{7, 8, 9}));
    EXPECT_EQ(small_copy.to_vector(), (std::vector<uint16_t>{7, 8, 5}));
    EXPECT_EQ(small_copy.chunk_data(0)[2], 5);
    std::vector<uint16_t> small_want{7, 8, 9};
    for (uint16_t v = 20; v < 30; ++v) {
        small.push_back(v);
        small_want.push_back(v);
        ASSERT_EQ(small.to_vector(), small_want) << v;
        ASSERT_EQ(small[small.size() - 1], v);
    }
    EXPECT_EQ(small_copy.to_vector(), (std::vector<uint16_t>{7, 8, 5}));

    // A list nobody else holds outgrows its short chunk, counts kept.
    TfList alone;
    std::vector<uint16_t> alone_want;
    for (uint16_t v = 0; v < 100; ++v) {
        alone.push_back(v);
        alone_want.push_back(v);
        ASSERT_EQ(alone.to_vector(), alone_want) << v;
    }
    EXPECT_EQ(alone[3], 3);
}

TEST(TfListChunks, ACopyLetGoOnAnotherThreadWhileTheListAppendsChangesNothing) {
    // The copy wrote past the list's end in their shared chunk, so the list needs a chunk of
    // its own; the copy may be released on another thread at any moment meanwhile.
    std::atomic<int> step{0};
    std::atomic<TfList*> copy{nullptr};
    constexpr int kRounds = 200000;
    std::thread other([&] {
        for (int r = 0; r < kRounds; ++r) {
            while (step.load(std::memory_order_acquire) != 1) std::this_thread::yield();
            // A varying delay moves the release across every point of the append.
            for (volatile int spin = r % 97; spin > 0; spin = spin - 1) {
            }
            delete copy.load();
            step.store(2, std::memory_order_release);
        }
    });
    // Past the counts a list keeps inside itself, so that the two share a chunk.
    const std::vector<uint16_t> start(TfList::kSmall + 1, 1);
    std::vector<uint16_t> want = start;
    want.push_back(3);
    for (int r = 0; r < kRounds; ++r) {
        TfList list;
        list.append(start);
        auto* b = new TfList(list);
        b->push_back(2);
        copy.store(b);
        step.store(1, std::memory_order_release);
        list.push_back(3);
        while (step.load(std::memory_order_acquire) != 2) std::this_thread::yield();
        step.store(0);
        ASSERT_EQ(list.to_vector(), want) << "round " << r;
    }
    other.join();
}

TEST_F(IndexFixture, EmptyBodyAndTitleGiveLengthZero) {
    add("e", "", std::string(""));
    EXPECT_EQ(core_->doc_lengths, std::vector<uint32_t>{0});
    EXPECT_TRUE(core_->delta_postings->title.empty());
    EXPECT_TRUE(core_->delta_postings->body.empty());
}

TEST_F(IndexFixture, ReinsertingALiveIdChangesNothing) {
    add("x", "first text");
    const uint64_t docs_end = core_->store.docs_end;
    add("x", "second text");
    EXPECT_EQ(core_->doc_count(), 1u);
    EXPECT_EQ(core_->store.docs_end, docs_end);
    EXPECT_TRUE(postings(false, "second").empty());
}

TEST_F(IndexFixture, DeleteThenReaddAssignsAFreshId) {
    add("a", "alpha beta");
    add("b", "beta gamma");
    core_->delete_in_mem("a");
    republish(*core_, st_);
    CoreIndex& c = *core_;
    EXPECT_FALSE(c.valid.contains(0));
    EXPECT_TRUE(c.deleted.contains(0));
    EXPECT_EQ(c.total_doc_length, 2u);
    EXPECT_FALSE(c.delta.valid.contains(0));
    EXPECT_TRUE(c.delta.deleted.contains(0));
    EXPECT_EQ(c.delta.total_doc_length, 2u);
    core_->delete_in_mem("never-there");
    add("a", "alpha again");
    EXPECT_EQ(c.store.lookup_ext_id("a"), std::optional<uint32_t>(2));
    // Postings keep the deleted id until compaction; readers mask it.
    EXPECT_EQ(postings(false, "alpha"), (std::vector<uint32_t>{0, 2}));
    EXPECT_TRUE(c.deleted.contains(0));
    EXPECT_EQ(c.valid.cardinality(), 2u);
}

TEST_F(IndexFixture, MetadataPresenceKnownNamesAndSkips) {
    SkipFields skip{"secret", "gone"};
    // Inserted without publishing: a first-seen key would fold and empty the delta.
    ASSERT_TRUE(core_->insert_in_mem_inner(
                        "m1", "b", std::nullopt,
                        R"({"id":"x","_id":3,"color":null,"n":5,"secret":"s","gone":null,"tags":["a",2]})", &skip, true)
                    .is_ok());
    CoreIndex& c = *core_;
    EXPECT_FALSE(c.known_field_names->contains("id"));
    EXPECT_FALSE(c.known_field_names->contains("_id"));
    for (const char* k : {"color", "n", "secret", "gone", "tags"}) EXPECT_TRUE(c.known_field_names->contains(k)) << k;
    EXPECT_FALSE(c.field_presence.contains("color"));
    ASSERT_TRUE(c.unindexed_presence.contains("color"));
    EXPECT_TRUE(c.unindexed_presence.at("color")->isEmpty());
    EXPECT_TRUE(c.field_presence.at("secret")->contains(0));
    EXPECT_TRUE(c.unindexed_presence.at("secret")->contains(0));
    EXPECT_FALSE(c.meta_str_index.contains("secret"));
    EXPECT_FALSE(c.field_presence.contains("gone"));
    EXPECT_FALSE(c.unindexed_presence.contains("gone"));
    ASSERT_TRUE(c.meta_num_index.contains("n"));
    EXPECT_EQ(c.meta_num_index.at("n")->get_value(0), std::optional<double>(5.0));
    EXPECT_TRUE(c.meta_str_index.at("tags").contains("a"));
    EXPECT_TRUE(c.meta_str_index.at("tags").contains("2"));
    // The delta carries the same entries.
    EXPECT_TRUE(c.delta.meta_num_index.contains("n"));
    EXPECT_TRUE(c.delta.field_presence.at("tags")->contains(0));
}

TEST_F(IndexFixture, PrecheckMessages) {
    ::setenv("QUELVARN_MAX_FIELD_BYTES", "8", 1);
    struct Case {
        std::string id, content;
        std::optional<std::string> title;
        std::string meta, message;
    };
    const std::vector<Case> cases = {
        {"123456789", "", std::nullopt, "{}", "document id is 9 bytes, exceeds the 8-byte limit"},
        {"ok", "", std::string("123456789"), "{}", "document title is 9 bytes, exceeds the 8-byte limit"},
        {"ok", "", std::nullopt, R"({"k":"vv"})", "document metadata is 10 bytes, exceeds the 8-byte limit"},
        {"ok", "", std::nullopt, "[1]",
         "document metadata is not a JSON object this index can read (expected a JSON object, found an array at "
         "line 1 column 1); it would be stored but silently excluded from every metadata filter"},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> t;
        if (c.title) t = *c.title;
        Status s = core_->insert_precheck(c.id, c.content, t, c.meta);
        ASSERT_FALSE(s.is_ok()) << c.message;
        EXPECT_EQ(s.error().message(), c.message);
        EXPECT_EQ(s.error().boundary_class(), PyExc::ValueError);
    }
    ::unsetenv("QUELVARN_MAX_FIELD_BYTES");
    EXPECT_TRUE(core_->insert_precheck("ok", "", std::nullopt, "").is_ok());
    EXPECT_TRUE(core_->insert_precheck("ok", "", std::nullopt, "{}").is_ok());
}

TEST_F(IndexFixture, ContentLimitCanOnlyBeLowered) {
    ::setenv("QUELVARN_MAX_CONTENT_BYTES", "200000000", 1);
    EXPECT_EQ(validate_doc_field_sizes(1, 100000001, std::nullopt, 2),
              std::optional<std::string>("document content is 100000001 bytes, exceeds the 100000000-byte limit"));
    EXPECT_EQ(validate_doc_field_sizes(1, 100000000, std::nullopt, 2), std::nullopt);
    ::setenv("QUELVARN_MAX_CONTENT_BYTES", "10", 1);
    EXPECT_EQ(validate_doc_field_sizes(1, 11, std::nullopt, 2),
              std::optional<std::string>("document content is 11 bytes, exceeds the 10-byte limit"));
    ::unsetenv("QUELVARN_MAX_CONTENT_BYTES");
}

TEST_F(IndexFixture, HashCollisionIsRefusedWithTheQuotedId) {
    add("real", "x");
    // Plant another id's hash on the stored document, as a real 64-bit collision would.
    core_->store.ext_to_int[fnv1a64("imp\"ostor\n")] = 0;
    Status s = core_->insert_precheck("imp\"ostor\n", "y", std::nullopt, "{}");
    ASSERT_FALSE(s.is_ok());
    EXPECT_EQ(s.error().message(),
              "hash_id collision: external id \"imp\\\"ostor\\n\" hashes to the same 64-bit value as an already-indexed id");
    Status ins = core_->insert_in_mem_inner("imp\"ostor\n", "y", std::nullopt, "{}", nullptr, true);
    ASSERT_FALSE(ins.is_ok());
    EXPECT_EQ(ins.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(core_->doc_count(), 1u);
}

TEST_F(IndexFixture, PinnedSnapshotKeepsTheOldStateWhileTheWriterGoesOn) {
    add("a", "shared term");
    fold_reset(*core_, st_);  // "shared" now lives in the base
    std::shared_ptr<const Snapshot> pinned = pinned_now();
    const SharedBitmap base_bitmap = find(pinned->base->body_postings, "shared");
    ASSERT_TRUE(base_bitmap);
    add("b", "shared again");
    core_->delete_in_mem("a");
    republish(*core_, st_);
    fold_reset(*core_, st_);  // the next base extends the pinned one's bitmap
    EXPECT_EQ(ids(base_bitmap), std::vector<uint32_t>{0});
    EXPECT_EQ(ids(find(core_->base->body_postings, "shared")), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(pinned->base->body_tf.at("shared").to_vector(), std::vector<uint16_t>{1});
    EXPECT_EQ(core_->base->body_tf.at("shared").to_vector(), (std::vector<uint16_t>{1, 1}));
    EXPECT_EQ(pinned->count(), 1u);
    EXPECT_TRUE(pinned->live().contains(0));
    std::shared_ptr<const Snapshot> now = pinned_now();
    EXPECT_EQ(now->count(), 1u);
    EXPECT_TRUE(now->live().contains(1));
    EXPECT_FALSE(now->live().contains(0));
}

TEST_F(IndexFixture, PublicationWaitsForAReaderAndServesEveryLaterOne) {
    add("a", "one");
    const uint64_t cost_before = st_.publish_cost_since_fold_us->load();
    add("b", "two");
    add("c", "three");
    EXPECT_TRUE(st_.stale->load()) << "writes alone build no snapshot";
    auto first = pinned_now();
    EXPECT_FALSE(st_.stale->load());
    EXPECT_EQ(first->count(), 3u);
    EXPECT_EQ(pinned_now(), first) << "a second reader shares the snapshot the first one built";
    EXPECT_GE(st_.publish_cost_since_fold_us->load(), cost_before);
    core_->delete_in_mem("b");
    republish(*core_, st_);
    EXPECT_EQ(first->count(), 3u) << "a pinned snapshot never changes";
    EXPECT_EQ(pinned_now()->count(), 2u);
}

TEST_F(IndexFixture, FoldHappensWhenTheDeltaReachesItsThreshold) {
    ::setenv("QUELVARN_FOLD_BALANCE", "1000", 1);
    st_.fold_balance = 1000;
    st_.fold_min_delta = 1000000;
    for (int i = 0; i < 255; ++i) add("id" + std::to_string(i), "w" + std::to_string(i));
    EXPECT_EQ(core_->delta.inserted(), 255u);
    EXPECT_EQ(pinned_now()->delta->doc_offsets.size(), 255u);
    add("id255", "last");
    EXPECT_EQ(core_->delta.inserted(), 0u);
    EXPECT_EQ(pinned_now()->base->valid.cardinality(), 256u);
    EXPECT_EQ(core_->delta.base_doc_count, 256u);
    // A new metadata key needs no fold: the published delta carries the name set with it.
    add("meta", "x", std::nullopt, R"({"brand_new":1})");
    EXPECT_EQ(core_->delta.inserted(), 1u);
    EXPECT_TRUE(pinned_now()->delta->known_field_names->contains("brand_new"));
    ::unsetenv("QUELVARN_FOLD_BALANCE");
}

TEST_F(IndexFixture, EveryFoldedTermLandsInTheBaseWhateverRoomItsMapsHadLeft) {
    // Folds of 1, 2, 3, ... new terms fill the base's maps to every fill level, exactly to
    // their load limit included: wherever a fold makes room, the entries of the terms it
    // already looked up move, and each must still get its postings.
    uint32_t next_word = 0;
    std::vector<std::pair<std::string, uint32_t>> placed;  // term -> the one id it is in
    for (uint32_t fresh = 1; fresh <= 90; ++fresh) {
        std::string text = "common ";
        for (uint32_t k = 0; k < fresh; ++k) {
            const std::string word = "n" + std::to_string(next_word++);
            text += word + " ";
            placed.emplace_back(word, core_->doc_count());
        }
        add("d" + std::to_string(fresh), text);
        fold_reset(*core_, st_);
    }
    for (const auto& [word, id] : placed) {
        ASSERT_EQ(ids(find(core_->base->body_postings, word)), std::vector<uint32_t>{id}) << word;
        ASSERT_EQ(tf(core_->base->body_tf, word), std::vector<uint16_t>{1}) << word;
    }
    EXPECT_EQ(ids(find(core_->base->body_postings, "common")).size(), 90u);
}

TEST_F(IndexFixture, FoldsInPlaceAndByCopyBuildTheBaseTheWriterHolds) {
    // Each round brings new terms, enough for the base's maps to grow in the middle of a fold
    // while entries of terms folded before are remembered. One wide document a round makes
    // the fold large enough to split its terms between two threads.
    std::vector<std::string> words;
    for (int w = 0; w < 4000; ++w) words.push_back("w" + std::to_string(w));
    std::mt19937 rng(11);
    std::map<std::string, std::vector<std::pair<uint32_t, uint16_t>>> expected;  // term -> (id, count)
    struct Pin {
        std::shared_ptr<const Snapshot> snap;
        uint64_t count;
        absl::flat_hash_map<uint64_t, uint32_t> ids;
        std::vector<uint64_t> offsets;
        std::vector<uint32_t> lengths;
    };
    std::vector<Pin> pins;
    for (int round = 0; round < 16; ++round) {
        for (int i = 0; i < 40; ++i) {
            std::string text;
            std::map<std::string, uint16_t> counts;
            for (int w = 0; w < 1 + static_cast<int>(rng() % 6); ++w) {
                const std::string& word = words[rng() % (12 * (round + 1))];
                text += word + " ";
                ++counts[word];
            }
            const uint32_t id = core_->doc_count();
            add("r" + std::to_string(round) + "-" + std::to_string(i), text);
            for (const auto& [word, n] : counts) expected[word].push_back({id, n});
        }
        {
            std::string text;
            const int width = 2200 + 100 * round;
            for (int w = 0; w < width; ++w) {
                for (int k = 0; k <= w % 3; ++k) text += words[static_cast<size_t>(w)] + " ";
            }
            const uint32_t id = core_->doc_count();
            add("wide" + std::to_string(round), text);
            for (int w = 0; w < width; ++w) {
                expected[words[static_cast<size_t>(w)]].push_back({id, static_cast<uint16_t>(w % 3 + 1)});
            }
        }
        core_->delete_in_mem("r" + std::to_string(round) + "-3");
        if (round > 0) core_->delete_in_mem("r" + std::to_string(round - 1) + "-5");
        // A reader holding the base makes the fold copy it; otherwise it is extended in place.
        const bool pinned = round % 3 == 1;
        if (pinned) {
            auto snap = pinned_now();
            pins.push_back({snap, snap->count(), snap->base->ext_to_int.to_map(), snap->base->doc_offsets.to_vector(),
                            snap->delta->doc_lengths.to_vector()});
        }
        const Base* before = core_->base.get();
        fold_reset(*core_, st_);
        EXPECT_EQ(core_->base.get() == before, !pinned) << "round " << round;

        const Base& b = *core_->base;
        for (const auto& [word, postings] : expected) {
            std::vector<uint32_t> want_ids;
            std::vector<uint16_t> want_counts;
            for (const auto& [id, n] : postings) {
                want_ids.push_back(id);
                want_counts.push_back(n);
            }
            EXPECT_EQ(ids(find(b.body_postings, word)), want_ids) << word << " round " << round;
            EXPECT_EQ(tf(b.body_tf, word), want_counts) << word << " round " << round;
        }
        EXPECT_TRUE(b.ext_to_int.to_map() == core_->store.ext_to_int) << "round " << round;
        EXPECT_EQ(b.doc_offsets.to_vector(), core_->store.doc_offsets.to_vector());
        EXPECT_EQ(b.doc_lengths.to_vector(), core_->doc_lengths.to_vector());
        EXPECT_EQ(b.valid, core_->valid);
        EXPECT_EQ(b.total_doc_length, core_->total_doc_length);
    }
    // A pinned snapshot never changes, although the writer's arrays it shows grew since.
    for (const Pin& p : pins) {
        EXPECT_EQ(p.snap->count(), p.count);
        EXPECT_TRUE(p.snap->base->ext_to_int.to_map() == p.ids);
        EXPECT_EQ(p.snap->base->doc_offsets.to_vector(), p.offsets);
        EXPECT_EQ(p.snap->delta->doc_lengths.to_vector(), p.lengths);
        EXPECT_EQ(p.lengths.size(), 41u);
    }
}

TEST(BaseIdMap, ACopyKeepsItsAnswersWhileTheOtherMergesItsChanges) {
    const auto h = [](uint32_t i) { return fnv1a64("doc" + std::to_string(i)); };
    BaseIdMap a;
    for (uint32_t i = 0; i < 6000; ++i) a.set(h(i), i);
    a.settle();  // the first merge moves the changes wholesale
    BaseIdMap b = a;
    for (uint32_t i = 0; i < 6000; i += 2) b.erase(h(i));
    for (uint32_t i = 6000; i < 12000; ++i) b.set(h(i), i);
    b.set(h(1), 77);
    b.erase(h(11999));  // a change of a change: never in the shared part
    b.set(h(0), 5);
    b.erase(h(0));
    const auto expect_b = [&](const BaseIdMap& m) {
        EXPECT_EQ(m.find(h(0)), std::nullopt);
        EXPECT_EQ(m.find(h(2)), std::nullopt);
        EXPECT_EQ(m.find(h(1)), 77u);
        EXPECT_EQ(m.find(h(3)), 3u);
        EXPECT_EQ(m.find(h(6001)), 6001u);
        EXPECT_EQ(m.find(h(11999)), std::nullopt);
        EXPECT_EQ(m.to_map().size(), 3000u + 5999u);
    };
    expect_b(b);
    b.settle();  // merges into a new shared part: `a` still reads the old one
    expect_b(b);
    for (uint32_t i : {0u, 1u, 2u, 5999u}) EXPECT_EQ(a.find(h(i)), i);
    EXPECT_EQ(a.find(h(6001)), std::nullopt);
    EXPECT_EQ(a.to_map().size(), 6000u);

    // `a` alone holds its large map now: a merge writes into it, and `b` is untouched.
    for (uint32_t i = 0; i < 5000; ++i) a.erase(h(i));
    a.set(h(20000), 20000);
    a.settle();
    EXPECT_EQ(a.find(h(4999)), std::nullopt);
    EXPECT_EQ(a.find(h(5000)), 5000u);
    EXPECT_EQ(a.find(h(20000)), 20000u);
    EXPECT_EQ(a.to_map().size(), 1001u);
    expect_b(b);
}

TEST_F(IndexFixture, AFoldWhoseNewTermsGrowTheBaseMapsStillReachesTheTermsItKnew) {
    std::string known;
    for (int w = 0; w < 10; ++w) known += "k" + std::to_string(w) + " ";
    add("first", known);
    fold_reset(*core_, st_);
    add("again", known);
    fold_reset(*core_, st_);  // extends the known terms only: the fold noted where they are
    std::string fresh;
    for (int w = 0; w < 300; ++w) fresh += "n" + std::to_string(w) + " ";
    add("fresh", fresh);  // logged first: its terms are folded first, and grow the maps
    add("second", known);
    const size_t capacity = core_->base->body_postings.capacity();
    fold_reset(*core_, st_);
    ASSERT_GT(core_->base->body_postings.capacity(), capacity);
    for (int w = 0; w < 10; ++w) {
        const std::string term = "k" + std::to_string(w);
        EXPECT_EQ(ids(find(core_->base->body_postings, term)), (std::vector<uint32_t>{0, 1, 3})) << term;
        EXPECT_EQ(tf(core_->base->body_tf, term), (std::vector<uint16_t>{1, 1, 1})) << term;
    }
    EXPECT_EQ(ids(find(core_->base->body_postings, "n299")), std::vector<uint32_t>{2});
}

// What a published delta shows of a term in one field, read from the log it shares.
std::pair<std::vector<uint32_t>, std::vector<uint16_t>> delta_postings_of(const Snapshot& s, bool title,
                                                                          const std::string& term) {
    LoggedTerms t;
    if (s.delta->log) t.read(*s.delta->log, term, s.delta->log_end, true);
    const PostingsMap& m = title ? t.title : t.body;
    auto it = m.find(term);
    if (it == m.end()) return {};
    std::vector<uint32_t> ids(it->second->cardinality());
    it->second->toUint32Array(ids.data());
    return {ids, (title ? t.title_tf : t.body_tf).at(term).to_vector()};
}

TEST_F(IndexFixture, PublishedDeltasShareTheLogAndShowOnlyWhatCameBeforeThem) {
    add("a", "red green", std::string("red"));
    auto first = pinned_now();
    add("b", "green blue");
    add("c", "green green");
    auto second = pinned_now();
    add("d", "blue", std::string("red"));
    auto third = pinned_now();
    const auto delta_ids = [](const Snapshot& s, bool title, const std::string& term) {
        return delta_postings_of(s, title, term).first;
    };
    const auto delta_tf = [](const Snapshot& s, const std::string& term) {
        return delta_postings_of(s, false, term).second;
    };
    const auto check_pinned = [&] {
        // Each snapshot shows exactly what was written before it was pinned.
        EXPECT_EQ(delta_ids(*first, false, "green"), std::vector<uint32_t>{0});
        EXPECT_TRUE(delta_ids(*first, false, "blue").empty());
        EXPECT_EQ(delta_ids(*second, false, "green"), (std::vector<uint32_t>{0, 1, 2}));
        EXPECT_EQ(delta_tf(*second, "green"), (std::vector<uint16_t>{1, 1, 2}));
        EXPECT_EQ(delta_ids(*third, false, "blue"), (std::vector<uint32_t>{1, 3}));
        EXPECT_EQ(delta_ids(*third, true, "red"), (std::vector<uint32_t>{0, 3}));
        EXPECT_EQ(delta_ids(*second, true, "red"), std::vector<uint32_t>{0});
    };
    check_pinned();
    // Publication copies no postings: every delta of this fold reads the writer's one log.
    EXPECT_EQ(second->delta->log, third->delta->log);
    EXPECT_EQ(third->delta->log.get(), core_->delta_postings.get());

    // A fold while readers still hold those deltas leaves their log alone: the writer starts a
    // new one, and the old snapshots answer as before, whatever is written next.
    const PostingsLog* shared_log = core_->delta_postings.get();
    fold_reset(*core_, st_);
    EXPECT_NE(core_->delta_postings.get(), shared_log);
    add("e", "green");
    add("f", "green blue", std::string("red"));
    auto fourth = pinned_now();
    check_pinned();
    EXPECT_EQ(delta_ids(*fourth, false, "green"), (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(delta_ids(*fourth, true, "red"), std::vector<uint32_t>{5});
    EXPECT_EQ(ids(find(fourth->base->body_postings, "green")), (std::vector<uint32_t>{0, 1, 2}));

    // With no published delta left on it, a fold empties the log for reuse; new readers see
    // the new delta only.
    first.reset();
    second.reset();
    third.reset();
    fourth.reset();
    const PostingsLog* reused = core_->delta_postings.get();
    const FieldPostingsLog::Term* green = reused->body.find("green");
    ASSERT_NE(green, nullptr);
    const uint64_t* green_storage = green->packed.data();
    ASSERT_GE(green->packed.capacity(), 2u);
    fold_reset(*core_, st_);
    EXPECT_EQ(core_->delta_postings.get(), reused);
    // The lists keep their memory for the next delta, which mostly writes the same terms.
    EXPECT_TRUE(green->packed.empty());
    EXPECT_EQ(green->packed.data(), green_storage);
    std::vector<uint32_t> want;
    std::vector<uint16_t> want_tf;
    for (uint32_t i = 0; i < 4; ++i) {
        add("g" + std::to_string(i), "green green blue");
        want.push_back(6 + i);
        want_tf.push_back(2);
        auto now = pinned_now();
        EXPECT_EQ(delta_ids(*now, false, "green"), want);
        EXPECT_EQ(delta_tf(*now, "green"), want_tf);
        EXPECT_TRUE(delta_ids(*now, true, "red").empty());
    }
}

TEST_F(IndexFixture, AFoldInsideABatchStaysUnpublishedUntilTheBatchEnds) {
    add("a", "one");
    auto before = pinned_now();
    ASSERT_TRUE(core_->insert_in_mem_inner("b", "two", std::nullopt, "{}", nullptr, true).is_ok());
    fold_reset(*core_, st_, /*keep_stale=*/true);
    EXPECT_TRUE(st_.stale->load()) << "readers must not pin the half-applied batch";
    ASSERT_TRUE(core_->insert_in_mem_inner("c", "two three", std::nullopt, "{}", nullptr, true).is_ok());
    republish(*core_, st_);
    auto after = pinned_now();
    EXPECT_EQ(before->count(), 1u);
    EXPECT_EQ(after->count(), 3u);
    EXPECT_EQ(ids(find(after->base->body_postings, "two")), std::vector<uint32_t>{1});
    EXPECT_EQ(delta_postings_of(*after, false, "two").first, std::vector<uint32_t>{2});
}

TEST(TallyAhead, EveryDocumentGetsItsOwnTermsWhicheverThreadTokenizedIt) {
    // Three chunks and a bit; positions 7 and 300 are not insertions.
    std::vector<std::string> texts, metas;
    for (int k = 0; k < 3 * 256 + 5; ++k) {
        texts.push_back("doc" + std::to_string(k) + " common doc" + std::to_string(k));
        // Every fifth document's metadata is not an object (it stays unindexed), every
        // seventh has none.
        metas.push_back(k % 5 == 0 ? "[1]" : k % 7 == 0 ? "" : "{\"k\":" + std::to_string(k) + "}");
    }
    const auto flat = [](const TalliedText& t) {
        std::vector<std::pair<std::string, uint16_t>> out;
        for (const TermCount& c : t.terms) out.emplace_back(std::string(c.term), c.count);
        std::sort(out.begin(), out.end());
        return out;
    };
    // A helper started ahead goes on into the second chunk until the first document is asked
    // for: it may be stopped inside that chunk (the rest is tokenized with the chunk's
    // insertion) or be done with both chunks.
    enum Start { kCallerFirst, kAtOnce, kInsideSecondChunk, kAfterTwoChunks };
    for (const Start start : {kCallerFirst, kAtOnce, kInsideSecondChunk, kAfterTwoChunks}) {
        const bool first_ahead = start != kCallerFirst;
        std::atomic<size_t> asked{0};  // texts asked for so far
        TallyAhead ahead(
            texts.size(),
            [&](size_t k) -> std::optional<TallyAhead::Texts> {
                asked.fetch_add(1);
                if (k == 7 || k == 300) return std::nullopt;
                return TallyAhead::Texts{texts[k], std::nullopt, metas[k]};
            },
            first_ahead);
        const size_t wait_for = start == kInsideSecondChunk ? 256 + 20 : start == kAfterTwoChunks ? 512 : 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (asked.load() < wait_for && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_GE(asked.load(), wait_for) << start;
        if (start == kAfterTwoChunks) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        size_t from_helper = 0;
        for (size_t k = 0; k < texts.size(); ++k) {
            const TalliedDoc* d = ahead.at(k);
            if (k == 7 || k == 300) {
                EXPECT_EQ(d, nullptr) << k;
                continue;
            }
            if (d == nullptr) continue;  // tokenized inline by the caller
            ++from_helper;
            TalliedText inline_text;
            inline_text.tally(texts[k]);
            ASSERT_EQ(flat(d->body), flat(inline_text)) << "document " << k << " start " << start;
            EXPECT_EQ(d->body.tokens, 3u);
            if (k % 5 == 0 || k % 7 == 0) {
                EXPECT_FALSE(d->metadata.has_value()) << k;
            } else {
                ASSERT_TRUE(d->metadata.has_value()) << k;
                EXPECT_EQ(to_json(*d->metadata), metas[k]) << k;
            }
        }
        // The first chunk is the helper's only when it was started ahead of it; every later
        // document is tokenized ahead exactly once.
        EXPECT_EQ(from_helper, texts.size() - 2 - (first_ahead ? 0 : 256 - 1)) << start;
        EXPECT_EQ(asked.load(), texts.size() - (first_ahead ? 0 : 256)) << start;
    }
}

TEST_F(IndexFixture, LoggingAheadLeavesTheLogHoldingExactlyWhatWasStoredWhereverTheBatchStops) {
    // Batches store their documents while a TallyAhead logs their postings ahead; some stop
    // early (a storage failure), one meets a document that needs no insertion after all, one
    // folds between its chunks. The log, and the base folded from it, must hold the postings of
    // exactly the documents stored, under the ids they got.
    std::vector<std::string> words;
    for (int w = 0; w < 3000; ++w) words.push_back("w" + std::to_string(w));
    std::mt19937 rng(5);
    std::map<std::string, std::vector<std::pair<uint32_t, uint16_t>>> expected;
    struct Batch {
        size_t count;
        bool first_ahead;
        size_t stop_at;                  // stops before storing this position (SIZE_MAX: never)
        std::optional<size_t> unstored;  // a position that turns out to need no insertion
        bool fold_between;
        size_t gap_every = 0;  // every such position (from the third) is not an insertion
        // The helper runs out of memory after this many allocations (tokenizing or logging).
        long helper_fails_after = -1;
    };
    const Batch batches[] = {
        {600, true, SIZE_MAX, std::nullopt, false},
        {600, true, 300, std::nullopt, false},       // inside a chunk the helper logged ahead
        {700, true, 256, std::nullopt, false},       // right at a chunk's start
        {700, true, SIZE_MAX, 10, false},            // in the first chunk
        {700, true, SIZE_MAX, 400, true},            // later, with folds between chunks
        {600, false, SIZE_MAX, std::nullopt, true},  // the first chunk inline, then ahead
        {90, true, 40, std::nullopt, false},         // one chunk only
        // Positions that are not insertions (a replay's deletions) take no id.
        {800, false, SIZE_MAX, std::nullopt, false, 7},
        {800, false, 600, std::nullopt, false, 5},
        {800, false, SIZE_MAX, 520, false, 5},
        // Out of memory at various points of the helper's work, possibly inside a document it
        // was logging; once with a storage failure as well.
        {700, true, SIZE_MAX, std::nullopt, false, 0, 0},
        {700, true, SIZE_MAX, std::nullopt, false, 0, 150},
        {700, false, SIZE_MAX, std::nullopt, false, 0, 400},
        {700, true, SIZE_MAX, std::nullopt, false, 0, 650},
        {700, true, 600, std::nullopt, false, 0, 500},
    };
    const size_t shared_words = words.size();
    int batch_no = 0;
    for (const Batch& b : batches) {
        std::vector<std::string> texts;
        std::vector<std::map<std::string, uint16_t>> doc_counts;
        for (size_t k = 0; k < b.count; ++k) {
            std::string text;
            std::map<std::string, uint16_t> counts;
            for (int w = 0; w < 3 + static_cast<int>(rng() % 40); ++w) {
                const std::string& word = words[rng() % (rng() % 2 == 0 ? 50 : shared_words)];
                text += word + " ";
                ++counts[word];
            }
            if (b.helper_fails_after >= 0) {
                // Words new to the log, each in two documents in a row: logging them allocates
                // (a new entry, then a list past its first posting), so the helper's memory may
                // run out in the middle of a document it logs.
                for (int j = 0; j < 8; ++j) {
                    const std::string word = "h" + std::to_string(batch_no) + "x" + std::to_string(k / 2) + "x" + std::to_string(j);
                    if (k % 2 == 0) words.push_back(word);
                    text += word + " ";
                    ++counts[word];
                }
            }
            texts.push_back(std::move(text));
            doc_counts.push_back(std::move(counts));
        }
        const uint32_t first = core_->doc_count();
        const auto gap = [&](size_t k) { return b.gap_every != 0 && k % b.gap_every == 2; };
        std::optional<testing_support::FailingAllocations> helper_fails;
        if (b.helper_fails_after >= 0) helper_fails.emplace(b.helper_fails_after, true);
        TallyAhead ahead(
            b.count,
            [&](size_t k) -> std::optional<TallyAhead::Texts> {
                if (gap(k)) return std::nullopt;
                return TallyAhead::Texts{texts[k], std::nullopt, "{}"};
            },
            b.first_ahead);
        size_t between = 0;
        ahead.log_ahead(*core_, first, [&] {
            ++between;
            if (b.fold_between) fold_reset(*core_, st_, true);
        });
        size_t logged_ahead = 0, ahead_possible = 0;
        for (size_t k = 0; k < b.count; ++k) {
            if (k == b.stop_at) {
                ahead.settle(k);
                break;
            }
            const TalliedDoc* t = ahead.at(k);
            const bool la = ahead.logs_ahead(k);
            logged_ahead += la;
            ahead_possible += !gap(k) && (b.first_ahead || k >= 256);
            if (gap(k)) {
                EXPECT_TRUE(t == nullptr && !la) << k;
                continue;
            }
            const uint32_t id = core_->doc_count();
            if (b.unstored == k) {
                ahead.inserted(k, id);  // nothing was stored
                continue;
            }
            Status s = core_->insert_in_mem_inner("b" + std::to_string(batch_no) + "-" + std::to_string(k), texts[k],
                                                  std::nullopt, "{}", nullptr, true, t, nullptr, la);
            ASSERT_TRUE(s.is_ok()) << s.error().message();
            ahead.inserted(k, id);
            for (const auto& [word, n] : doc_counts[k]) expected[word].push_back({id, n});
        }
        if (b.stop_at == SIZE_MAX) ahead.settle(b.count);
        if (helper_fails) {
            EXPECT_GT(testing_support::FailingAllocations::failed(), 0) << "batch " << batch_no;
            helper_fails.reset();
        } else {
            EXPECT_GT(logged_ahead, 0u) << "batch " << batch_no;
            // Undisturbed, every insertion the helper could reach was logged ahead.
            if (b.stop_at == SIZE_MAX && !b.unstored) EXPECT_EQ(logged_ahead, ahead_possible) << "batch " << batch_no;
        }
        EXPECT_EQ(between, (std::min(b.count, b.stop_at) + 255) / 256 - (b.first_ahead ? 0 : 1)) << "batch " << batch_no;

        const auto check = [&](const char* when) {
            for (const std::string& word : words) {
                std::vector<uint32_t> want_ids;
                std::vector<uint16_t> want_counts;
                if (auto it = expected.find(word); it != expected.end()) {
                    for (const auto& [id, n] : it->second) {
                        want_ids.push_back(id);
                        want_counts.push_back(n);
                    }
                }
                ASSERT_EQ(postings(false, word), want_ids) << word << " batch " << batch_no << " " << when;
                ASSERT_EQ(counts(false, word), want_counts) << word << " batch " << batch_no << " " << when;
            }
        };
        check("before the fold");
        fold_reset(*core_, st_);
        check("after the fold");
        ++batch_no;
    }
}

// A writer reads its peers' log records before it takes the write guard, while they may still
// be rolled back and rewritten; the replay under the guard must index what the log holds then.
TEST_F(IndexFixture, ReplayUsesPrefetchedTokensOnlyForTheBytesItReads) {
    const auto record = [](const std::string& id, const std::string& body) {
        auto r = encode_wal_record(WalAddRef{id, body, std::nullopt, "{}", std::nullopt});
        EXPECT_TRUE(r.is_ok());
        return r.take_value();
    };
    // Same lengths, so the stale first record and the real one start and end at the same offsets.
    const std::string real = record("a", "alpha one") + record("b", "bravo two");
    const std::string seen_early = record("a", "zulux one") + record("b", "bravo two");
    ASSERT_EQ(real.size(), seen_early.size());
    // A record seen at another offset does not count either, even with the same bytes.
    const std::string shifted = record("x", "") + record("a", "zulux one");

    for (const std::string& prefetched_bytes : {seen_early, shifted}) {
        std::FILE* f = std::fopen((dir_ + "/wal.bin").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(real.data(), 1, real.size(), f), real.size());
        std::fclose(f);
        const PrefetchedAdds prefetched = PrefetchedAdds::parse(prefetched_bytes, 0);
        ASSERT_FALSE(prefetched.empty());
        auto end = replay_wal(dir_, *core_, /*writable=*/true, nullptr, 0, nullptr, &prefetched);
        ASSERT_TRUE(end.is_ok()) << end.error().message();
        EXPECT_EQ(end.value(), real.size());
        EXPECT_EQ(postings(false, "alpha"), std::vector<uint32_t>{0});
        EXPECT_TRUE(postings(false, "zulux").empty());
        EXPECT_EQ(postings(false, "bravo"), std::vector<uint32_t>{1});
        TearDown();
        SetUp();  // a fresh store for the next case
    }
}
