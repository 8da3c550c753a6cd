// The core side of one open store handle: the members every method reaches (the writer's
// index behind its lock, the published snapshot, the log writer, the cross-process lock, the
// settings, the health state and the shared counters), the open sequence, the document write
// path, and what happens when the handle goes away.
//
// Everything a background thread or a read transaction may hold is behind shared ownership,
// so a Store may be outlived by what it handed out.
//
// Lock order: the cross-process guard first, then `core`; the write path never holds `core`
// and `wal` together (the log is appended, then the index changed, and a rollback after a
// failed in-memory step takes `wal` only after `core` was released).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/filter/aggregate.h"
#include "core/filter/retrieve.h"
#include "core/index/core_index.h"
#include "core/json/json_value.h"
#include "core/mvcc/publish.h"
#include "core/persist/checkpoint.h"
#include "core/persist/integrity.h"
#include "core/vacuum/journal.h"
#include "core/search/search.h"
#include "core/store/proc_lock.h"
#include "core/store/settings.h"
#include "core/util/error.h"
#include "core/util/poison.h"
#include "core/wal/wal_flusher.h"
#include "core/wal/wal_replay.h"
#include "core/wal/wal_writer.h"

namespace quelvarn {

// The writer's index and the lock that guards it.
struct CoreCell {
    std::shared_mutex lock;
    CoreIndex index;
};

// Which search a call runs.
enum class SearchKind { Plain, Bm25, Query };

// Runs one search over a pinned snapshot: parses the filter text, then dispatches.
Result<std::vector<ResultRow>> run_search(SearchKind kind, CoreRef core, const Snapshot& snap, SearchArgs args,
                                          const std::optional<std::string>& filter_text);

class ReadTxn;

// One document of a write call, borrowed from the caller.
struct DocInput {
    std::string_view id;
    std::string_view content;
    std::optional<std::string_view> title;
    std::string_view metadata;  // "{}" when the caller gave none
};

class Store {
public:
    // Creates the directory when missing, takes the cross-process write lock, opens the data
    // files, replays the log, opens the log writer and publishes the first snapshot.
    static Result<std::shared_ptr<Store>> open(const OpenOptions& opts);

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Fails with RecoveryRequiredError carrying the poisoning reason once the handle is
    // poisoned; every store method checks it first (through its guard).
    Status ensure_healthy() const;
    // Marks the handle unusable for good; the first reason is kept.
    void poison(std::string reason);
    std::optional<std::string> poison_reason() const;

    // --- document writes -----------------------------------------------------------------
    // Adds one document unless its id is already live (then nothing happens).
    Status add(const DocInput& doc, const std::optional<std::vector<std::string>>& skip_index);
    // Adds documents in order with one log sync; ids already live, or repeated within the
    // batch, are skipped (the first occurrence wins).
    Status add_batch(const std::vector<DocInput>& docs, const std::optional<std::vector<std::string>>& skip_index);
    // Deletes the live document with this id; an absent id is not an error.
    Status remove(std::string_view id);
    // Number of live documents in the writer's index.
    Result<uint64_t> count();
    // Body of the live document with this id, budgeted at 4 bytes per UTF-8 byte.
    Result<std::optional<std::string>> get_content(std::string_view id, std::optional<uint64_t> max_result_bytes);
    // Purges deleted ids from numeric metadata indexes that deletes skipped.
    Result<bool> prewarm_delete_path();

    // --- filter-only methods ---------------------------------------------------------------
    // Whether any live document matches the filter (a parsed, validated filter).
    Result<bool> exists(const JsonValue& filter);
    // Deletes every live match with one log sync and one publication; returns how many.
    Result<uint64_t> delete_by_filter(const JsonValue& filter);
    // Every live match, whole, in insertion order, within the optional result budget.
    Result<std::vector<RetrievedItem>> retrieve_items(const JsonValue& filter, std::optional<uint64_t> max_result_bytes);
    // One representative per distinct value of a metadata field among the live matches, as a
    // compact JSON array of objects.
    Result<std::string> aggregate_unique(const JsonValue& filter, const AggregateRequest& req);

    // --- searches ----------------------------------------------------------------------------
    // Runs a search under the cross-process read guard over the snapshot current at the call.
    Result<std::vector<ResultRow>> search(SearchKind kind, const SearchArgs& args,
                                          const std::optional<std::string>& filter_text);
    // Opens a read transaction pinned to the current snapshot.
    Result<std::shared_ptr<ReadTxn>> begin_read();

    // --- checkpoints ---------------------------------------------------------------------
    // Takes the write guard and checkpoints: the index becomes snapshot.bin and the log is
    // emptied. Failures are OSError (RecoveryRequiredError once the handle is poisoned).
    Status persist();
    // The checkpoint itself; the caller holds the write guard.
    Status persist_free();

    // Brings a read-only handle up to what a writer appended to the log since its open or
    // last refresh. False when it cannot: a peer checkpointed or vacuumed (reopen), or the
    // handle is writable. A damaged record in the new tail is an OSError.
    Result<bool> refresh_readonly();

    // The files against integrity.bin. With `flush`, checkpoints first (under the write guard)
    // and checks every file; without, checks what the last checkpoint covered, leaving the
    // offsets tables out while the log holds writes. Damage is reported, not raised.
    Result<IntegrityReport> verify_integrity(bool flush);

    // --- vacuum --------------------------------------------------------------------------
    // Compacts the store: drops deleted documents' records, renumbers the live ones densely
    // and publishes the result as a new checkpoint. False when there was nothing to do, or a
    // read transaction holds old ids (at the start, or still after the drain limit at the
    // commit). A failure from the commit point on poisons the handle (RecoveryRequiredError).
    Result<bool> vacuum();
    // At open, after the index is published: completes the commit of a vacuum whose journal
    // an interrupted run left behind.
    Status finalize_vacuum_recovery_if_needed();

    // (last fold cost us, publish cost since fold us, fold balance x 1000).
    std::array<uint64_t, 3> debug_fold_stats() const;
    // (documents inserted since the fold, ids deleted since the fold).
    std::array<uint64_t, 2> debug_delta_stats();

    // The work of destroying a handle: warnings, final log sync, leaving the flusher. Never
    // fails; problems are reported on standard error. Call without the interpreter lock.
    void on_handle_drop();

    const std::string& storage_path() const { return storage_path_; }
    const StoreSettings& settings() const { return settings_; }
    const std::shared_ptr<CoreCell>& core() const { return core_; }
    const std::shared_ptr<PoisonCell>& poison_cell() const { return poison_; }
    // The published snapshot showing every write that returned before the call.
    std::shared_ptr<const Snapshot> current_snapshot() { return load_published(core_->lock, core_->index, publish_); }

    // Shared counters of the handle.
    const std::shared_ptr<std::atomic<uint64_t>> active_readers = std::make_shared<std::atomic<uint64_t>>(0);
    const std::shared_ptr<std::mutex> reader_gate = std::make_shared<std::mutex>();
    const std::shared_ptr<std::atomic<uint64_t>> vacuum_generation = std::make_shared<std::atomic<uint64_t>>(0);

private:
    Store() = default;

    // Appends `records` under the wal lock and applies the sync policy; on failure rolls back
    // to where the log ended before. Fills `ends` with the logical end after each record and
    // reports whether the checkpoint threshold was passed.
    Status log_records(const std::vector<WalEntryRef>& records, uint64_t& rollback_point, std::vector<uint64_t>& ends,
                       bool& threshold_reached);
    // The log records of the chosen documents of a write call (borrowing their text).
    static std::vector<WalEntryRef> add_records(const std::vector<DocInput>& docs, const std::vector<size_t>& which,
                                                const std::optional<std::vector<std::string>>& skip_index);
    // Logs and applies the deletes of these live ids with one sync and one publication.
    Status delete_logged(const std::vector<std::string>& ids);
    // Rolls the log back to `target` after a failure of `cause`, producing the error to raise.
    Error rollback_after(const Error& cause, uint64_t target, const std::string& suffix = {});
    // The cross-process write guard, with this handle brought up to the peers' appends. With
    // `fold_after_release` the caller runs `fold_if_due` once it has released the guard.
    Result<std::optional<ProcessGuard>> write_guard(bool fold_after_release = false);
    // Runs a write call's body under the write guard, then releases the guard and, when this
    // handle defers its syncs (see `peers_seen_`), syncs the log before the call returns, on
    // every way out of the body.
    template <class F>
    auto guarded_write(F&& body) -> decltype(body());
    // Whether a write's fdatasync comes after the write guard is released (see `peers_seen_`).
    bool defers_sync() const { return settings_.wal_sync_interval_ms == 0 && peers_seen_.load(); }
    // The fdatasync of the log that a deferring write call owes after releasing the guard.
    Status sync_after_release();
    // The cross-process read guard, with this handle first brought up to the peers' appends
    // (best effort: see catch_up_before_read).
    Result<std::optional<ProcessGuard>> read_guard();
    // Publishes a change made under the write guard. Among peers, with `fold_after_release`
    // (the caller runs `fold_if_due` after releasing the guard), without folding (see
    // quelvarn::mark_changed): the other processes then do not wait on this one's in-memory
    // work. Otherwise folding when the rule says so, as part of the change. Call with `core`
    // write-locked.
    void mark_changed(CoreIndex& core, bool fold_after_release);
    // The fold of the delta into the base that changes published by `mark_changed` may have
    // made due; run after the guard is released. A failure poisons the handle.
    void fold_if_due();
    // Before a read: when peers appended to the log, catches up under the write guard. Skipped
    // by read-only handles, by handles that skip the process read lock, and once the store
    // moved to another generation (a reopen is needed then, and reads keep this handle's view).
    void catch_up_before_read();
    // When peers appended to the log since this handle's last write or replay (same generation),
    // replays exactly those records into the index, under the write guard the caller holds.
    Status catch_up_with_peers(const PrefetchedAdds& prefetched, bool fold_after_release);
    // The records peers appended past this handle's end of the log so far, tokenized before
    // the write guard is taken: the catch-up under the guard then only inserts them.
    PrefetchedAdds prefetch_peer_records();
    // Refuses, for good, to write through a handle whose files another handle has appended to
    // since it opened them: its tracked ends are stale and its records would overwrite the
    // other handle's. Call with `core` locked (shared is enough).
    Status check_no_foreign_writes();
    // Poisons the handle because another handle wrote to its store, and says so.
    Error refuse_foreign_writes();
    // Runs an in-memory change under the `core` write lock; an exception (out of memory)
    // poisons the handle and becomes the change's error, so the caller rolls the log back.
    template <class F>
    Status apply_in_memory(F&& change);
    // The checkpoint that a log past its threshold asks for, after a committed write.
    Status checkpoint_after_threshold();
    Result<bool> vacuum_body();
    // The persistence tail of a vacuum commit: snapshot, log reset, manifest, witness, and the
    // journal, intent and temporaries removed.
    Status finalize_vacuum_commit(VacuumJournal& j);
    // The at-rest check that ends a writable open: the files against integrity.bin (leaving
    // the offsets tables out when the log is not empty), with the repair of offsets tables
    // that are the only thing wrong. `known` holds digests the open read already.
    Status verify_at_open(bool scoped, const KnownDigests& known);
    // Writes snapshot.bin.tmp from the index, folded first so that its base holds every posting.
    Status write_snapshot_tmp();
    // The index's identity in the process-wide checkpoint witness map.
    const void* witness_key() const { return core_.get(); }

    std::string storage_path_;
    StoreSettings settings_;
    std::shared_ptr<CoreCell> core_;
    std::shared_ptr<PoisonCell> poison_ = std::make_shared<PoisonCell>();
    std::shared_ptr<ProcessFileLock> proc_lock_;
    std::shared_ptr<WalCell> wal_;
    std::shared_ptr<SyncClock> last_wal_sync_ = std::make_shared<SyncClock>();
    std::shared_ptr<WalFlushTarget> flush_target_;
    PublishState publish_;
    std::shared_ptr<DigestCache> digest_cache_ = std::make_shared<DigestCache>();
    // What a read-only handle opened: the snapshot.bin it loaded, the generation, and how far
    // into the log it has replayed. Refreshes run one at a time (`refresh_mu_`).
    struct ReadonlyRefreshState {
        CheckpointWitness snapshot;
        StorageGenerationSig generation;
        uint64_t wal_offset = 0;
    };
    std::mutex refresh_mu_;
    std::optional<ReadonlyRefreshState> readonly_refresh_;
    // The log's logical end after this handle's last append (guarded by `wal_->lock`): a
    // different end at the next append means another handle wrote to the log.
    uint64_t expected_log_end_ = 0;
    // Set once a peer's checkpoint or vacuum left this handle behind for good.
    std::atomic<bool> generation_left_{false};
    // Set once this handle caught up with another process's appends. From then on, with an
    // interval of 0, a write hands its records to the file under the write guard but syncs
    // after releasing it: processes writing at once then share fdatasyncs instead of queueing
    // one sync per write behind the lock. Every write call of such a handle syncs before it
    // returns, even one that changed nothing: what it found in the log (a peer's records whose
    // own sync may still be running) is then durable before the call vouches for it. A write
    // alone on its store keeps syncing under the guard, where a failed sync can still take its
    // records back out of the log.
    std::atomic<bool> peers_seen_{false};
    // Set by `mark_changed`, taken by `fold_if_due`.
    std::atomic<bool> fold_check_due_{false};
    // Set while a thread of this handle runs prefetch_peer_records.
    std::atomic<bool> prefetching_{false};
};

template <class F>
auto Store::guarded_write(F&& body) -> decltype(body()) {
    QV_ASSIGN_OR_RETURN(std::optional<ProcessGuard> guard, write_guard(/*fold_after_release=*/true));
    const auto settle = [&]() -> Status {
        const bool deferred = defers_sync();
        guard.reset();
        Status synced = deferred ? sync_after_release() : Status::ok();
        fold_if_due();
        return synced;
    };
    decltype(body()) result = [&]() -> decltype(body()) {
        try {
            return body();
        } catch (...) {
            (void)settle();
            throw;
        }
    }();
    Status synced = settle();
    if (!synced.is_ok() && result.is_ok()) return synced.error();
    return result;
}

template <class F>
Status Store::apply_in_memory(F&& change) {
    try {
        return change();
    } catch (const std::exception& e) {
        // The index may be half changed; nothing written through it can be trusted now.
        std::string text = std::string("Quelvarn: updating the in-memory index failed (") + e.what() +
                           "); reopen the store";
        poison(text);
        return Error::io(ErrorKind::Other, std::move(text));
    }
}

// What a manifest covers of the data files: the four blobs up to their tracked ends and the
// three offsets tables whole, in manifest order; `kCoveredAppendOnly` marks the blobs.
std::vector<CoveredFile> covered_files(const DocStore& ds);
inline const std::vector<bool> kCoveredAppendOnly = {true, true, false, true, false, true, false};

// At a writable open, before the snapshot is read: rolls an interrupted vacuum back (its
// journal never passed Preparing) or forward (from the commit point on). Refuses, leaving
// every file as it is, when an intent marker has no readable journal. Returns whether a
// vacuum is still committing (its commit is completed at the end of the open).
Result<bool> recover_interrupted_vacuum(const std::string& dir);

// mkdir -p: creates every missing component; an existing non-directory is an error.
Status create_dir_all(const std::string& path);

}  // namespace quelvarn
