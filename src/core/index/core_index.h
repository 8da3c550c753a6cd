// The writer's complete in-memory index of one store: the document store (raw records and
// the external-id map), the live set, lengths and metadata members that insertion and
// deletion maintain, and the inverted index as two generations: the Base of the last fold
// (immutable, shared with published snapshots) and the writer's own mutable Delta (the
// changes since), which every insertion and deletion updates so that publication never has
// to diff. Postings and term frequencies live only there: an insertion touches the delta's
// postings log alone, and a fold appends the log to the base's terms block by block.
//
// One CoreIndex lives behind the handle's reader-writer lock; it is mutated only under the
// write lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <roaring/roaring.hh>

#include "core/index/doc_store.h"
#include "core/index/meta_index.h"
#include "core/index/postings.h"
#include "core/index/postings_log.h"
#include "core/mvcc/snapshot.h"
#include "core/persist/snapshot_file.h"

namespace quelvarn {

// Metadata keys an insert stores but does not index.
using SkipFields = absl::flat_hash_set<std::string>;

// A document's body and title tokenized, and its metadata parsed, ahead of its insertion.
struct TalliedDoc {
    TalliedText body;
    TalliedText title;
    // The metadata object to index; none for empty or unreadable metadata.
    std::optional<JsonValue> metadata;
    bool ready = false;
    void tally(std::string_view content, std::optional<std::string_view> title, std::string_view metadata);
};

struct CoreIndex;

// Tokenizes documents a chunk ahead of their insertion, on a helper thread: tokenizing needs
// nothing but the texts and is about a third of an insertion, so it overlaps with inserting the
// chunk before. `texts(k)` gives document k's content and title, or nothing for a position that
// is not an insertion; it is called on the helper thread and must stay valid until the
// TallyAhead is gone. The first chunk, and whatever the helper could not do (no thread to be
// had, out of memory), is tokenized by the inserting thread as usual; with `first_ahead` the
// helper starts on the first chunk at once, for a caller that has other work to do before its
// first insertion (writing the log records of the batch), and goes on with the second chunk
// until that first insertion.
//
// With `log_ahead`, the helper also appends each chunk's postings to the writer's postings
// log while the inserting thread stores that chunk's documents: the log is the larger half of
// an insertion. An insertion is then logged under the id it is expected to take: `first_id`
// plus the number of insertions before it. The caller applies every position in order, reports
// each insertion's outcome (`inserted`; a document that was not stored, or not under that id,
// settles the log there and ends logging ahead) and leaves the log exact with `settle` when it
// stops early and when it is done. Postings above the ids stored are invisible to readers (a
// published delta shows only ids below its end), so the log may run ahead of storage in
// between.
class TallyAhead {
public:
    struct Texts {
        std::string_view content;
        std::optional<std::string_view> title;
        std::string_view metadata;
    };
    using TextsOf = std::function<std::optional<Texts>(size_t)>;

    TallyAhead(size_t count, TextsOf texts, bool first_ahead = false);
    ~TallyAhead();
    TallyAhead(const TallyAhead&) = delete;
    TallyAhead& operator=(const TallyAhead&) = delete;

    // Logs postings ahead into `core`'s log from now on (see above); call before the first `at`.
    // `between_chunks` runs on the calling thread whenever the log holds exactly the documents
    // stored so far, before the helper goes on (a long batch folds there).
    void log_ahead(CoreIndex& core, uint32_t first_id, std::function<void()> between_chunks);

    // Document k tokenized, or null when it was not (tokenize it inline); call with k = 0, 1, ...
    const TalliedDoc* at(size_t k);
    // Whether the helper logs document k's postings (the caller must not); asked after at(k).
    bool logs_ahead(size_t k) const { return k >= ahead_from_ && k < ahead_to_ && ahead_ids_[k - ahead_from_] != kNone; }
    // After the caller applied insertion k (logs_ahead(k)), `id_before` being the id the next
    // insertion would have taken before it: when the document was not stored under the id the
    // helper logged it under, the log is settled at k (see below) and the document, if stored,
    // is logged here.
    void inserted(size_t k, uint32_t id_before);
    // Makes the log hold the postings of exactly documents [0, stored) and stops logging
    // ahead: what the helper logged past them goes, what it did not get to is logged here.
    void settle(size_t stored);
    // For a caller leaving on an exception (its handle is poisoned): stops the helper and drops
    // what it logged from the first document not stored on, logging nothing itself.
    void abandon(size_t stored) noexcept;

private:
    static constexpr size_t kChunk = 256;
    static constexpr uint32_t kNone = UINT32_MAX;
    // `chunks`: how many chunks to tokenize ahead (two before a first_ahead batch's first
    // insertion, whose records take longer to write than one chunk takes to tokenize).
    void start(size_t chunk, size_t chunks = 1);
    void settle_chunk(size_t stored);
    // Drops the helper's postings from the first position it did not log completely, or the
    // first not stored, on; returns that position.
    size_t drop_unstored(size_t stored);
    // Tokenizes documents of the range being tokenized until none is left unclaimed, none
    // below `limit` is (the calling thread helps only with the chunk it needs) or the helper
    // is told to stop (`tally_stop_`); run by the helper and the inserting thread both.
    void tally_claimed(size_t limit = SIZE_MAX);
    // Waits for the helper, which stops tokenizing after the document it is on.
    void join();

    size_t count_;
    TextsOf texts_;
    std::vector<TalliedDoc> buffers_[2];
    size_t current_ = 0;  // the chunk being inserted; SIZE_MAX before the first of a first_ahead
    bool first_ahead_ = false;
    std::thread helper_;
    // Logging ahead: the positions [ahead_from_, ahead_to_) the helper's current job logs, of
    // which [ahead_from_, logged_to_) are done once it has ended; ahead_ids_ holds the ids they
    // are logged under (kNone for a position that is not an insertion). next_id_ is the id the
    // first insertion at or after position counted_to_ is expected to take.
    CoreIndex* core_ = nullptr;
    std::function<void()> between_chunks_;
    size_t ahead_from_ = 0, ahead_to_ = 0, logged_to_ = 0;
    std::vector<uint32_t> ahead_ids_;
    uint32_t next_id_ = 0;
    size_t counted_to_ = 0;
    // The documents [tally_from_, tally_to_) being tokenized (document k into
    // buffers_[(k / kChunk) % 2][k % kChunk]); tally_next_ is the next one nobody has claimed
    // yet, and none at or after tally_stop_ is claimed. Every document before tallied_to_ was
    // claimed by a job that has ended.
    size_t tally_from_ = 0, tally_to_ = 0, tallied_to_ = 0;
    std::atomic<size_t> tally_next_{0};
    std::atomic<size_t> tally_stop_{SIZE_MAX};
};

// Appends a tokenized document's postings to `log` under `id`.
void log_tallied(PostingsLog& log, uint32_t id, const TalliedDoc& doc);

// Size limits of one document, lowered (never raised) by QUELVARN_MAX_CONTENT_BYTES and
// QUELVARN_MAX_FIELD_BYTES. A write call reads them once and checks each of its documents
// against what it read (reading the environment is a scan of it).
struct DocFieldLimits {
    size_t content = 0;
    size_t field = 0;
    static DocFieldLimits current();
};

// Returns the refusal message, if any.
std::optional<std::string> validate_doc_field_sizes(size_t id_len, size_t content_len,
                                                    std::optional<size_t> title_len, size_t metadata_len,
                                                    const DocFieldLimits& limits = DocFieldLimits::current());

// `s` as a double-quoted string with backslash escapes, for messages that quote user ids.
std::string quote_for_message(std::string_view s);

struct CoreIndex {
    // Raw documents, offsets, ext_to_int and file maps.
    DocStore store;

    Roaring valid;    // inserted and not deleted
    Roaring deleted;  // deleted and not yet vacuumed
    GrowArray<uint32_t> doc_lengths;  // tokens of body plus title, by internal id
    uint64_t total_doc_length = 0;      // over live documents
    MetaStrIndex meta_str_index;
    MetaNumIndex meta_num_index;
    PresenceMap field_presence;
    PresenceMap unindexed_presence;
    std::shared_ptr<FieldNameSet> known_field_names = std::make_shared<FieldNameSet>();
    uint64_t field_names_version = 0;
    bool tf_enabled = true;
    bool doc_lengths_valid = true;
    bool numeric_index_stale = false;
    uint32_t meta_key_version = 1;
    // Postings and term frequencies of ids below delta.base_doc_count (never null).
    std::shared_ptr<const Base> base = std::make_shared<Base>();  // not const: folds may extend it
    // Everything since the fold but postings and term frequencies, which go to the log below.
    Delta delta;
    // Shared with the deltas published since the fold (never null); replaced rather than
    // emptied at a fold while one of them is still alive.
    std::shared_ptr<PostingsLog> delta_postings = std::make_shared<PostingsLog>();

    // Opens the data files of `dir` with every index member empty.
    static Result<CoreIndex> open(const std::string& dir, bool read_only);

    // Checks a document before anything is logged: sizes, metadata readability, and that the
    // id's hash does not already belong to another id. Failures are ValueErrors.
    Status insert_precheck(std::string_view external_id, std::string_view content,
                           std::optional<std::string_view> title, std::string_view metadata,
                           const DocFieldLimits& limits = DocFieldLimits::current()) const;

    // Inserts one document into the files, the index and the delta. Inserting an id that is
    // already live changes nothing. Storage failures leave the index as it was. `tallied`, when
    // given, is the tokenized content and title (which are then not tokenized again);
    // `limits`, when given, are the size limits to validate against (else read now). With
    // `postings_logged_elsewhere` the document's postings are left to the caller (a TallyAhead
    // logging ahead); `tallied` must then be given.
    Status insert_in_mem_inner(std::string_view external_id, std::string_view content,
                               std::optional<std::string_view> title, std::string_view metadata,
                               const SkipFields* skip_fields, bool validate, const TalliedDoc* tallied = nullptr,
                               const DocFieldLimits* limits = nullptr, bool postings_logged_elsewhere = false);

    // Deletes the live document with this external id; absent ids are ignored.
    void delete_in_mem(std::string_view external_id);

    // Drops deleted ids from the numeric indexes after deletes skipped them; returns whether
    // there was anything to purge.
    bool purge_stale_numeric_indexes();

    // Number of internal ids ever assigned.
    uint32_t doc_count() const { return store.next_id(); }

    // Makes a freshly opened, empty index the one a checkpoint saved: its members take the
    // decoded fields, the base takes the postings and term frequencies (kept only when every
    // list matches its bitmap), and what is derived (presence, field names, totals) is
    // rebuilt. A snapshot that names ids it has no offsets for is refused.
    Status install_snapshot(SnapshotData&& d);

private:
    void index_metadata(uint32_t id, std::string_view metadata, const SkipFields* skip_fields,
                        const TalliedDoc* tallied = nullptr);
};

}  // namespace quelvarn
