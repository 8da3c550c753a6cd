// Opening a store, the document write path and the handle's lifecycle.
#include "core/store/store.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>

#include <absl/container/flat_hash_set.h>

#include "core/filter/filter.h"
#include "core/filter/filter_eval.h"
#include "core/persist/checkpoint.h"
#include "core/persist/integrity.h"
#include "core/persist/storage_check.h"
#include "core/persist/snapshot_file.h"
#include "core/store/read_txn.h"
#include "core/util/env.h"
#include "core/util/fs.h"
#include "core/wal/wal_replay.h"

namespace quelvarn {

namespace {
// Documents a replay or one long batch applies between folds.
constexpr size_t kBatchFoldDocs = 65536;
// How much of the peers' appends a writer reads and tokenizes before taking the write guard:
// about the first chunk of a replay, which the replay would tokenize inline (it tokenizes the
// chunks after it on a helper thread while inserting).
constexpr uint64_t kPrefetchBytes = uint64_t{256} << 10;
// Batches this long are worth a thread to tokenize their first documents while the log
// records are written; shorter ones are tokenized inline.
constexpr size_t kTallyFirstAheadDocs = 64;

}  // namespace

namespace {

// Write-path failures after validation reach Python as plain OSError with the text.
Error as_write_error(const Error& e) {
    if (e.is_python()) return e;
    return Error::python(PyExc::OSError, e.message());
}

}  // namespace

Status create_dir_all(const std::string& path) {
    if (path.empty()) return Error::os(ENOENT);
    if (::mkdir(path.c_str(), 0777) == 0) return Status::ok();
    const int err = errno;
    struct stat st;
    // Already there (possibly made by another process a moment ago) is success.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::ok();
    if (err != ENOENT) return Error::os(err);
    const std::string parent = path_parent(path);
    if (parent.empty() || parent == path) return Error::os(err);
    QV_TRY(create_dir_all(parent));
    if (::mkdir(path.c_str(), 0777) == 0) return Status::ok();
    const int again = errno;
    if (again == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::ok();
    return Error::os(again);
}

// ---------------------------------------------------------------------------------------------
// Open

namespace {

// Read-only opens refuse, retryably, a store whose checkpoint is being published.
Status refuse_while_publishing(const std::string& dir) {
    auto there = path_exists(path_join(dir, kPendingName));
    if (!there.is_ok()) return Error::python(PyExc::OSError, there.error().message());
    if (there.value()) {
        return Error::python(PyExc::TransientStateError,
                             "Quelvarn: a checkpoint is publishing; retry the read-only open after publication or "
                             "writer recovery.");
    }
    auto vacuuming = path_exists(path_join(dir, kVacuumJournalName));
    if (!vacuuming.is_ok()) return Error::python(PyExc::OSError, vacuuming.error().message());
    if (vacuuming.value()) {
        // The run of blanks is part of the fixed text that callers match.
        return Error::python(PyExc::TransientStateError,
                             "Quelvarn: a vacuum is committing on this store; a read-only handle cannot" +
                                 std::string(18, ' ') + "open a coherent view right now. Retry.");
    }
    return Status::ok();
}

// Whether the store is not what `start` described any more (a peer published meanwhile).
bool publication_moved(const std::string& dir, const StorageGenerationSig& start) {
    auto there = path_exists(path_join(dir, kPendingName));
    return !there.is_ok() || there.value() || storage_generation_sig(dir) != start;
}

// The checkpoint an open starts from, checked against its witness and decoded: nothing when
// the store was never checkpointed. `digest` receives what snapshot.bin was verified to be
// when a witness vouched for it.
Result<std::optional<SnapshotData>> load_checkpoint(const std::string& dir, std::optional<FileDigest>& digest) {
    QV_ASSIGN_OR_RETURN(std::optional<FileDigest> witness, verify_snapshot_witness(dir));
    QV_ASSIGN_OR_RETURN(std::optional<LoadedSnapshot> snap,
                        read_snapshot_file(path_join(dir, kSnapshotFileName), witness.has_value()));
    if (!snap) return std::optional<SnapshotData>();
    if (witness && snap->crc != witness->crc) {
        return Error::io(ErrorKind::InvalidData, "snapshot.bin digest differs from snapshot.witness");
    }
    digest = witness;
    return std::optional<SnapshotData>(std::move(snap->data));
}

constexpr const char* kSalvageLoss =
    "QUELVARN_ALLOW_SNAPSHOT_SALVAGE is set, so it is being IGNORED and the store rebuilt from wal.bin alone — "
    "everything committed before the last checkpoint IS LOST.";

void warn(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

// The tracked end each append-only blob starts from after the snapshot is installed: this
// open writes nothing below it (replay appends past it, clearing and preallocation too).
KnownDigests unwritten_prefixes(KnownDigests early, const SnapshotData* snap) {
    const std::array<std::pair<const char*, uint64_t>, 4> starts = {{
        {"docs.bin", snap ? snap->docs_end : 0},
        {"ids.bin", snap ? snap->ids_end : 0},
        {"titles.bin", snap ? snap->titles_end : 0},
        {"metadata.bin", snap ? snap->meta_end : 0},
    }};
    KnownDigests kept;
    for (const auto& [name, start] : starts) {
        auto it = early.find(name);
        // A short read may grow into the covered region by preallocation: read again.
        if (it != early.end() && it->second.got.len == it->second.asked && it->second.asked <= start) {
            kept.emplace(name, it->second);
        }
    }
    return kept;
}

}  // namespace

Result<std::shared_ptr<Store>> Store::open(const OpenOptions& opts) {
    std::shared_ptr<Store> s(new Store());
    const std::string& dir = opts.storage_path;
    s->storage_path_ = dir;
    s->settings_ = StoreSettings::resolve(opts);
    const bool read_only = opts.open_readonly_wal;
    if (!read_only) QV_TRY(create_dir_all(dir));

    QV_ASSIGN_OR_RETURN(s->proc_lock_, ProcessFileLock::open(dir, s->settings_.proc_lock_timeout_ms, read_only));
    // Recovery below must not race another process's writes; the lock is held until the
    // handle is assembled.
    std::optional<ProcessGuard> open_guard;
    if (!read_only && !s->settings_.assume_external_process_lock) {
        auto g = s->proc_lock_->acquire_file_guard(true, "write");
        if (!g.is_ok()) return map_proc_lock_err(g.error());
        open_guard.emplace(g.take_value());
    }
    const auto os_error = [](const Error& e) { return Error::python(PyExc::OSError, e.message()); };

    std::optional<StorageGenerationSig> start_sig;
    bool vacuum_active = false;
    if (!read_only) {
        Status recovered = recover_pending_checkpoint(dir);
        if (!recovered.is_ok()) return os_error(recovered.error());
        auto vac = recover_interrupted_vacuum(dir);
        if (!vac.is_ok()) return os_error(vac.error());
        vacuum_active = vac.value();
        // The interrupted checkpoint is finished or dropped: peers may write again.
        Status cleared = s->proc_lock_->set_flag_byte(0);
        if (!cleared.is_ok()) return os_error(cleared.error());
    } else {
        QV_TRY(refuse_while_publishing(dir));
        start_sig = storage_generation_sig(dir);
        s->readonly_refresh_.emplace(ReadonlyRefreshState{.snapshot = checkpoint_witness(dir), .generation = *start_sig});
    }
    // The blobs the manifest covers are read while the snapshot decodes and the log replays.
    std::optional<BlobDigestPrefetch> early_digests;
    if (!read_only && !vacuum_active) early_digests.emplace(dir);

    const bool allow_salvage = !read_only && env_bool(env::ALLOW_SNAPSHOT_SALVAGE, false);
    bool salvaging = false;
    std::optional<FileDigest> snapshot_digest;
    std::optional<SnapshotData> checkpoint;
    {
        auto loaded = load_checkpoint(dir, snapshot_digest);
        if (loaded.is_ok()) {
            checkpoint = loaded.take_value();
        } else {
            const std::string why = loaded.error().message();
            if (start_sig && publication_moved(dir, *start_sig)) {
                return Error::python(PyExc::TransientStateError,
                                     "Quelvarn: checkpoint/vacuum publication changed the store while its read-only "
                                     "snapshot was loading (" + why + "). Retry.");
            }
            if (!allow_salvage) {
                return Error::python(
                    PyExc::OSError,
                    "Quelvarn snapshot.bin exists but could not be read (" + why +
                        "). Refusing to open: the WAL holds only the changes made SINCE this checkpoint, so "
                        "rebuilding from it would silently drop every earlier commit. Restore snapshot.bin from a "
                        "backup, or set QUELVARN_ALLOW_SNAPSHOT_SALVAGE=1 to open from the WAL alone and accept "
                        "that loss.");
            }
            warn("Warning: Quelvarn snapshot.bin is corrupt or incompatible (" + why + "). " + kSalvageLoss);
            Status removed = remove_snapshot_witness(dir);
            if (!removed.is_ok()) return os_error(removed.error());
            salvaging = true;
        }
    }

    if (!read_only) {
        const SnapshotData* sized_for = salvaging || vacuum_active ? nullptr : (checkpoint ? &*checkpoint : nullptr);
        Status sane = sanitize_storage_files(dir, sized_for);
        if (!sane.is_ok()) return os_error(sane.error());
    }
    // The side blobs a clamp cut short: their lost records are taken care of once mapped.
    std::vector<DataFile> cut_blobs;
    if (checkpoint) {
        const uint64_t ids_end = checkpoint->ids_end, titles_end = checkpoint->titles_end;
        const uint64_t meta_end = checkpoint->meta_end;
        auto clamped = clamp_snapshot_file_lengths(*checkpoint, dir);
        if (!clamped.is_ok()) return os_error(clamped.error());
        if (clamped.value()) {
            warn("Warning: Quelvarn snapshot.bin referenced file lengths beyond the on-disk bytes after recovery. "
                 "Clamping tracked lengths: " + *clamped.value() + ".");
        }
        if (checkpoint->ids_end != ids_end) cut_blobs.push_back(kIds);
        if (checkpoint->titles_end != titles_end) cut_blobs.push_back(kTitles);
        if (checkpoint->meta_end != meta_end) cut_blobs.push_back(kMetadata);
    }
    if (!read_only && !salvaging && !vacuum_active && checkpoint) {
        Status valid = validate_snapshot_against_storage(*checkpoint, dir);
        if (!valid.is_ok()) {
            const std::string why = valid.error().message();
            if (!allow_salvage) {
                return Error::python(
                    PyExc::OSError,
                    "Quelvarn snapshot.bin does not match the data files (" + why +
                        "). Refusing to open: discarding the checkpoint would rebuild the store from the WAL suffix "
                        "and drop every commit before it. Restore the data directory from a backup, or set "
                        "QUELVARN_ALLOW_SNAPSHOT_SALVAGE=1 to open from the WAL alone and accept that loss.");
            }
            warn("Warning: Quelvarn snapshot.bin failed storage validation (" + why + "). " + kSalvageLoss);
            Status removed = remove_snapshot_witness(dir);
            if (!removed.is_ok()) return os_error(removed.error());
            Status sane = sanitize_storage_files(dir, nullptr);
            if (!sane.is_ok()) return os_error(sane.error());
            checkpoint.reset();
            salvaging = true;
        }
    }
    // A salvaging open rewrites the blobs from their start: what was read early is void.
    KnownDigests known;
    if (early_digests && !salvaging) {
        known = unwritten_prefixes(early_digests->take(), checkpoint ? &*checkpoint : nullptr);
    }
    early_digests.reset();
    if (snapshot_digest && !salvaging) known[kSnapshotFileName] = KnownDigest{snapshot_digest->len, *snapshot_digest};

    QV_ASSIGN_OR_RETURN(CoreIndex index, CoreIndex::open(dir, read_only));
    s->core_ = std::make_shared<CoreCell>();
    s->core_->index = std::move(index);
    CoreIndex& core = s->core_->index;
    if (checkpoint) {
        Status installed = core.install_snapshot(std::move(*checkpoint));
        checkpoint.reset();
        if (!installed.is_ok()) {
            return Error::python(
                PyExc::OSError,
                "Quelvarn snapshot.bin does not match the data files (" + installed.error().message() +
                    "). Refusing to open: discarding the checkpoint would rebuild the store from the WAL suffix and "
                    "drop every commit before it. Restore the data directory from a backup, or set "
                    "QUELVARN_ALLOW_SNAPSHOT_SALVAGE=1 to open from the WAL alone and accept that loss.");
        }
        if (!read_only) {
            // Appends resume at the lowered end, where the lost records' slots still point:
            // left alone, those documents would read the next writes' fields as their own.
            for (DataFile blob : cut_blobs) {
                auto lost = core.store.forget_cut_records(blob);
                if (!lost.is_ok()) return os_error(lost.error());
                if (blob != kIds || lost.value().empty()) continue;
                // Their ids are gone: they can no longer be found by id, and the id may be added anew.
                const absl::flat_hash_set<uint32_t> gone(lost.value().begin(), lost.value().end());
                absl::erase_if(core.store.ext_to_int, [&](const auto& kv) { return gone.contains(kv.second); });
                const_cast<Base&>(*core.base).ext_to_int.assign(core.store.ext_to_int);
            }
        }
    }

    const std::optional<uint64_t> wal_len_at_open = [&]() -> std::optional<uint64_t> {
        struct stat st;
        if (::stat(path_join(dir, "wal.bin").c_str(), &st) != 0) return std::nullopt;
        return static_cast<uint64_t>(st.st_size);
    }();
    // Folding now and then keeps the writer's postings log (which is not compressed) from
    // holding a whole large store; with no reader yet, each fold extends the base in place.
    auto replayed = replay_wal(
        dir, core, !read_only,
        [&](CoreIndex& c) {
            if (c.delta.inserted() >= kBatchFoldDocs) fold_reset(c, s->publish_);
        },
        0, start_sig ? &*start_sig : nullptr);
    if (!replayed.is_ok()) {
        if (is_wal_stale_view(replayed.error())) {
            return Error::python(PyExc::TransientStateError, replayed.error().message());
        }
        return os_error(replayed.error());
    }
    if (start_sig && publication_moved(dir, *start_sig)) {
        // The snapshot read and the log replayed may belong to different checkpoints.
        return Error::python(PyExc::TransientStateError,
                             "Quelvarn: checkpoint/vacuum publication changed the store while this read-only handle "
                             "was loading; its view may mix generations. Retry.");
    }
    if (!read_only) {
        // Under the open lock no peer is inside a write, and every write hands its log
        // records to the file before it touches the data files; so whatever lies past the
        // replayed ends was left by a write the log does not hold (a process that died, or
        // a log that lost its tail) and goes back to being reserve.
        Status cleared = core.store.clear_past_ends();
        if (!cleared.is_ok()) {
            return Error::python(PyExc::OSError,
                                 "Quelvarn: clearing the data files past the recovered documents failed: " +
                                     cleared.error().message());
        }
    }

    if (s->readonly_refresh_) s->readonly_refresh_->wal_offset = replayed.value();

    QV_ASSIGN_OR_RETURN(WalWriter writer, read_only ? open_readonly_wal_writer(dir, s->settings_.wal_buffer_bytes)
                                                    : open_wal_writer(dir, s->settings_.wal_buffer_bytes));
    s->wal_ = std::make_shared<WalCell>();
    s->wal_->writer = std::move(writer);
    if (!read_only) {
        auto end = s->wal_->writer.logical_end();
        if (!end.is_ok()) return end.take_error();
        s->expected_log_end_ = end.value();
    }
    s->last_wal_sync_->last = std::chrono::steady_clock::now();

    s->publish_.fold_balance = s->settings_.fold_balance;
    s->publish_.fold_min_delta = s->settings_.fold_min_delta;
    fold_reset(core, s->publish_);

    if (!read_only && s->settings_.wal_sync_interval_ms != 0) {
        s->flush_target_ = std::make_shared<WalFlushTarget>(s->settings_.wal_sync_interval_ms, s->wal_,
                                                            s->last_wal_sync_, s->poison_);
        register_wal_flush_target(s->flush_target_);
    }
    if (!read_only) {
        Status finished = s->finalize_vacuum_recovery_if_needed();
        if (!finished.is_ok()) return os_error(finished.error());
    }
    store_checkpoint_witness(s->witness_key(), checkpoint_witness(dir));

    if (salvaging) {
        // The manifest described the checkpoint this open just gave up. So does snapshot.bin,
        // which must never be loaded again over the data files this open rewrote from the
        // log: the rebuilt state becomes the checkpoint at once, and the next open is a plain one.
        remove_manifest(dir);
        Status persisted = s->persist_free();
        if (!persisted.is_ok()) {
            return Error::python(PyExc::OSError,
                                 "Quelvarn: the store was rebuilt from wal.bin, but checkpointing the rebuilt state "
                                 "failed (" + persisted.error().message() +
                                     "); it stays unopenable without QUELVARN_ALLOW_SNAPSHOT_SALVAGE, and the next "
                                     "open with it set rebuilds it again.");
        }
        return s;
    }
    if (read_only || vacuum_active) return s;
    QV_TRY(s->verify_at_open(wal_len_at_open && *wal_len_at_open != 0, known));
    return s;
}

Status Store::verify_at_open(bool scoped, const KnownDigests& known) {
    const std::string& dir = storage_path_;
    auto report = compute_integrity_report_scoped(dir, scoped, &known);
    if (!report.is_ok()) {
        warn("Quelvarn Warning: integrity verification could not run: " + report.error().message());
        return Status::ok();
    }
    const IntegrityReport& r = report.value();
    if (!r.verified || r.ok) {
        // The blobs were just read whole: the next checkpoint reads only what is appended.
        std::lock_guard<std::mutex> g(digest_cache_->mu);
        for (const FileVerification& f : r.files) {
            if (!f.ok || f.name == kSnapshotFileName || is_derived_offset_table(f.name)) continue;
            struct stat st;
            if (::stat(path_join(dir, f.name).c_str(), &st) != 0) continue;
            digest_cache_->entries[f.name] =
                DigestCache::Entry{static_cast<uint64_t>(st.st_ino), f.expected_len, f.actual_crc};
        }
        return Status::ok();
    }
    std::vector<std::string> failing;
    for (const FileVerification& f : r.files) {
        if (!f.ok) failing.push_back(f.name);
    }
    const auto all_of = [&](auto pred) {
        return !r.manifest_damaged && !failing.empty() && std::all_of(failing.begin(), failing.end(), pred);
    };
    const bool only_tables = all_of([](const std::string& n) { return is_derived_offset_table(n); });
    if (only_tables && env_bool(env::ALLOW_INTEGRITY_REPAIR, true)) {
        Status rebuilt = [&]() -> Status {
            std::unique_lock<std::shared_mutex> wl(core_->lock);
            CoreIndex& c = core_->index;
            QV_TRY(c.store.rebuild_offset_tables());
            c.store.rebuild_ext_to_int(c.valid);
            // No reader exists yet: the published base may be brought along in place.
            const_cast<Base&>(*c.base).ext_to_int.assign(c.store.ext_to_int);
            return Status::ok();
        }();
        if (rebuilt.is_ok()) {
            Status persisted = persist_free();
            if (!persisted.is_ok()) {
                return Error::python(PyExc::OSError,
                                     "Quelvarn: derived offset tables were rebuilt but re-persisting them failed: " +
                                         persisted.error().message());
            }
            std::string names;
            for (const std::string& n : failing) names += (names.empty() ? "" : ", ") + n;
            warn("Quelvarn Warning: derived offset table(s) [" + names +
                 "] did not match the integrity manifest (typically concurrent multi-process access — note that "
                 "avoiding write LOSS across processes still requires thread_safe=True). They were rebuilt from the "
                 "verified source blobs and the store opened normally.");
            return Status::ok();
        }
        warn("Quelvarn Warning: could not repair derived offset tables (" + rebuilt.error().message() +
             "); failing closed.");
    }
    std::string issues;
    for (const std::string& e : r.errors) issues += (issues.empty() ? "" : "; ") + e;
    const std::string count = std::to_string(r.errors.size());
    if (r.manifest_damaged) {
        return Error::python(
            PyExc::OSError,
            "Quelvarn: refusing to open — integrity.bin itself is damaged: " + issues +
                ". The manifest is written atomically, so a crash never leaves it torn; something corrupted it. The "
                "DATA may well be fine, but with the manifest unreadable nothing can confirm that, and treating it "
                "as merely absent would silently turn off the corruption check for every other file. To open "
                "anyway, DELETE integrity.bin — this accepts the store UNVERIFIED and the next persist() writes a "
                "fresh manifest over whatever state it finds, so verify the data first if you can.");
    }
    if (all_of([](const std::string& n) { return n == kSnapshotFileName || is_derived_offset_table(n); })) {
        return Error::python(
            PyExc::OSError,
            "Quelvarn: refusing to open — integrity.bin does not describe the files next to it (" + count +
                " issue(s)): " + issues +
                ". Every append-only source blob still matches its checksum and snapshot.bin decoded and agrees "
                "with the data files, so this is most likely a checkpoint that was interrupted after the new "
                "snapshot was published but before the manifest was rewritten (a window closed in 2.2.24), leaving "
                "a manifest one generation behind. If this store was interrupted mid-persist, DELETE integrity.bin "
                "and reopen: that drops only at-rest verification until the next persist() regenerates it, and "
                "costs no data. If instead you have reason to suspect the storage, restore from a backup — and do "
                "NOT set QUELVARN_ALLOW_SNAPSHOT_SALVAGE, which discards the checkpoint this store still has.");
    }
    return Error::python(PyExc::OSError,
                         "Quelvarn FATAL: refusing to open — on-disk integrity verification FAILED (" + count +
                             " issue(s)): " + issues +
                             ". The committed source data does not match its checksums (hardware/storage "
                             "corruption). Restore from a backup or replica.");
}

Result<IntegrityReport> Store::verify_integrity(bool flush) {
    const auto report_error = [](const Error& e) { return Error::python(PyExc::OSError, e.message()); };
    if (flush) {
        QV_ASSIGN_OR_RETURN(std::optional<ProcessGuard> guard, write_guard());
        Status st = persist_free();
        if (!st.is_ok()) return as_write_error(st.error());
        auto r = compute_integrity_report_scoped(storage_path_, /*scoped=*/false);
        if (!r.is_ok()) return report_error(r.error());
        return r;
    }
    QV_TRY(ensure_healthy());
    // Held throughout, so no write of this handle appends between measuring the log and
    // reading the files.
    std::shared_lock<std::shared_mutex> rl(core_->lock);
    bool scoped = false;
    {
        std::shared_lock<std::shared_mutex> wl(wal_->lock);
        auto end = wal_->writer.logical_end();
        scoped = end.is_ok() && end.value() != 0;
    }
    auto r = compute_integrity_report_scoped(storage_path_, scoped);
    if (!r.is_ok()) return report_error(r.error());
    return r;
}

Result<bool> Store::refresh_readonly() {
    std::lock_guard<std::mutex> g(refresh_mu_);
    if (!readonly_refresh_) return false;
    ReadonlyRefreshState& st = *readonly_refresh_;
    // A replaced, removed, created or rewritten snapshot means the log was emptied since: this
    // view cannot be brought forward, only replaced by a reopen.
    if (!(checkpoint_witness(storage_path_) == st.snapshot)) return false;
    std::unique_lock<std::shared_mutex> wl(core_->lock);
    CoreIndex& core = core_->index;
    auto replayed = replay_wal(
        storage_path_, core, /*writable=*/false,
        [&](CoreIndex& c) {
            if (c.delta.inserted() >= kBatchFoldDocs) fold_reset(c, publish_);
        },
        st.wal_offset, &st.generation);
    if (!replayed.is_ok()) {
        if (is_wal_stale_view(replayed.error())) return false;
        return Error::python(PyExc::OSError, replayed.error().message());
    }
    if (replayed.value() == st.wal_offset) return true;
    republish(core, publish_);
    st.wal_offset = replayed.value();
    return true;
}

Status Store::ensure_healthy() const { return poison_->ensure_healthy(); }

void Store::poison(std::string reason) { poison_->poison(std::move(reason)); }

std::optional<std::string> Store::poison_reason() const { return poison_->reason(); }

// ---------------------------------------------------------------------------------------------
// Logging

Error Store::rollback_after(const Error& cause, uint64_t target, const std::string& suffix) {
    Status rb = rollback_wal_to(wal_->writer, target, *last_wal_sync_, flush_target_.get());
    if (!rb.is_ok()) {
        std::string text = cause.message() + " (and rolling the WAL back failed: " + rb.error().message() + ")";
        // The log may now hold a partial or unacknowledged record; a later acknowledged write
        // behind it could be refused or discarded at the next open. Stop writing here.
        poison(text);
        return Error::python(PyExc::OSError, std::move(text));
    }
    expected_log_end_ = target;
    return Error::python(PyExc::OSError, cause.message() + suffix);
}

Status Store::log_records(const std::vector<WalEntryRef>& records, uint64_t& rollback_point,
                          std::vector<uint64_t>& ends, bool& threshold_reached) {
    std::unique_lock<std::shared_mutex> wl(wal_->lock);
    // Checked again under the lock: a failed sync of another thread's records poisons the
    // handle while holding it, and nothing may be appended behind records that may be lost.
    QV_TRY(ensure_healthy());
    WalWriter& w = wal_->writer;
    auto end = w.logical_end();
    if (!end.is_ok()) return as_write_error(end.error());
    if (end.value() != expected_log_end_) return refuse_foreign_writes();
    rollback_point = end.value();
    uint64_t written = rollback_point;
    try {
        for (const WalEntryRef& rec : records) {
            auto n = write_wal_record(w, rec);
            if (!n.is_ok()) return rollback_after(n.error(), rollback_point);
            written = written > UINT64_MAX - n.value() ? UINT64_MAX : written + n.value();
            ends.push_back(written);
        }
    } catch (const std::bad_alloc&) {
        // Out of memory half way through a batch: the records already buffered (or flushed)
        // belong to a call that fails, so they must leave the log (replay would bring them back).
        Error rolled = rollback_after(Error::io(ErrorKind::Other, "out of memory while writing the log records"),
                                      rollback_point);
        if (poison_reason()) return rolled;  // the rollback failed as well
        return Error::python(PyExc::MemoryError,
                             "out of memory while writing the log records; nothing of this call was logged");
    } catch (const std::exception& e) {
        return rollback_after(
            Error::io(ErrorKind::Other, std::string("Quelvarn: writing the log records failed (") + e.what() + ")"),
            rollback_point);
    }
    Status synced;
    if (defers_sync()) {
        synced = w.flush_buffer();
    } else {
        synced = maybe_sync_wal_writer(w, settings_.wal_sync_interval_ms, *last_wal_sync_, *poison_,
                                       flush_target_.get());
    }
    if (!synced.is_ok()) return rollback_after(synced.error(), rollback_point);
    expected_log_end_ = written;
    if (settings_.auto_persist_wal) threshold_reached = written >= settings_.persist_wal_threshold_bytes;
    return Status::ok();
}

std::vector<WalEntryRef> Store::add_records(const std::vector<DocInput>& docs, const std::vector<size_t>& which,
                                            const std::optional<std::vector<std::string>>& skip_index) {
    std::optional<std::span<const std::string>> skip;
    if (skip_index) skip = std::span<const std::string>(*skip_index);
    std::vector<WalEntryRef> records;
    records.reserve(which.size());
    for (size_t j : which) {
        const DocInput& d = docs[j];
        records.emplace_back(WalAddRef{d.id, d.content, d.title, d.metadata, skip});
    }
    return records;
}

Result<std::optional<ProcessGuard>> Store::write_guard(bool fold_after_release) {
    const PrefetchedAdds prefetched = prefetch_peer_records();
    QV_ASSIGN_OR_RETURN(std::optional<ProcessGuard> guard, acquire_proc_write_guard(*proc_lock_, *poison_, settings_));
    QV_TRY(catch_up_with_peers(prefetched, fold_after_release));
    return guard;
}

PrefetchedAdds Store::prefetch_peer_records() {
    if (settings_.open_readonly_wal || generation_left_.load()) return {};
    // One thread of the handle at a time: what others would read is the same records again.
    if (prefetching_.exchange(true, std::memory_order_acquire)) return {};
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(false, std::memory_order_release); }
    } done{prefetching_};
    uint64_t from = 0;
    uint64_t end = 0;
    {
        std::shared_lock<std::shared_mutex> wl(wal_->lock);
        struct stat st;
        // Bytes of this handle's own still in its buffer: the file's end is not the log's.
        if (!wal_->writer.buffered().empty() || ::fstat(wal_->writer.fd(), &st) != 0) return {};
        from = expected_log_end_;
        end = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), from + kPrefetchBytes);
    }
    if (end <= from) return {};
    // Whatever is read here is only a head start: any failure leaves the catch-up to do it all.
    try {
        return PrefetchedAdds::read(storage_path_, from, end);
    } catch (const std::exception&) {
        return {};
    }
}

Status Store::sync_after_release() {
    Status st;
    std::string failed;
    {
        // Shared: the records are in the file already, and only a reset or rollback of the
        // log (which take this lock exclusively) could swap the descriptor.
        std::shared_lock<std::shared_mutex> wl(wal_->lock);
        st = fdatasync_fd(wal_->writer.fd());
        // Poisoned before the lock is released: the kernel reports a lost write-back once per
        // open file, so a sync by another thread of this handle could succeed after this one
        // failed, and nothing may be appended (or vouched for) behind the lost pages.
        if (!st.is_ok()) {
            failed = "WAL sync failed: " + st.error().message();
            poison(failed);
        }
    }
    if (st.is_ok()) {
        // Another thread's failed sync of this same file may have taken the error report that
        // belonged to these records too.
        if (std::optional<std::string> why = poison_reason()) {
            return Error::python(PyExc::OSError, "Quelvarn: the log could not be confirmed durable: " + *why);
        }
        return st;
    }
    // Peers may have appended behind these records already, so they cannot be taken back out
    // of the log: the write may or may not survive, and this handle stops writing.
    return Error::python(PyExc::OSError,
                         failed + " (other processes may have written after this call's records, so they were not "
                                  "removed from the log: they may be present after a reopen)");
}

Result<std::optional<ProcessGuard>> Store::read_guard() {
    catch_up_before_read();
    return acquire_proc_read_guard(*proc_lock_, *poison_, settings_);
}

void Store::catch_up_before_read() {
    // Handles that skip the process read lock never wait for a writer; read-only ones follow
    // with refresh_readonly.
    if (settings_.open_readonly_wal || settings_.skip_proc_read_lock || generation_left_.load()) return;
    {
        std::shared_lock<std::shared_mutex> wl(wal_->lock);
        auto end = wal_->writer.logical_end();
        if (!end.is_ok() || end.value() <= expected_log_end_) return;
    }
    // Peers appended: catching up needs the write guard, which waits no longer than a read
    // guard would. If it cannot be had, the read answers from what this handle has.
    {
        auto guard = write_guard(/*fold_after_release=*/true);
        (void)guard;
    }
    fold_if_due();
}

void Store::mark_changed(CoreIndex& core, bool fold_after_release) {
    // Alone, the fold stays part of the change: a failure can still take the records back out
    // of the log, and no reader gets between the change and the fold.
    if (!fold_after_release || !peers_seen_.load()) {
        republish(core, publish_);
        return;
    }
    quelvarn::mark_changed(core, publish_);
    fold_check_due_.store(true, std::memory_order_release);
}

void Store::fold_if_due() {
    if (!fold_check_due_.exchange(false, std::memory_order_acq_rel)) return;
    // A poisoned index may be half changed: nothing of it goes into a new base.
    if (poison_reason()) return;
    std::unique_lock<std::shared_mutex> wl(core_->lock);
    // A failure poisons the handle (see apply_in_memory); the write itself is already
    // committed and durable, so the call that made it still succeeds and the next one
    // reports the reopen that is needed.
    (void)apply_in_memory([&] {
        republish(core_->index, publish_);
        return Status::ok();
    });
}

Status Store::catch_up_with_peers(const PrefetchedAdds& prefetched, bool fold_after_release) {
    const std::string& dir = storage_path_;
    uint64_t end = 0;
    {
        std::unique_lock<std::shared_mutex> wl(wal_->lock);
        auto e = wal_->writer.logical_end();
        if (!e.is_ok()) return as_write_error(e.error());
        end = e.value();
    }
    if (end == expected_log_end_) return Status::ok();
    // Only appends to the generation this handle loaded can be followed; after a peer's
    // checkpoint or vacuum (the log was emptied, snapshot.bin replaced) the checks of the
    // write itself refuse, asking for a reopen.
    if (end < expected_log_end_ || !ensure_not_stale_for_checkpoint(witness_key(), dir).is_ok()) {
        generation_left_.store(true);
        return Status::ok();
    }
    auto publishing = path_exists(path_join(dir, kPendingName));
    auto vacuuming = path_exists(path_join(dir, kVacuumJournalName));
    if (!publishing.is_ok() || publishing.value() || !vacuuming.is_ok() || vacuuming.value()) return Status::ok();
    // Under the write guard no peer is inside a write, so the log from where this handle's
    // last write or replay ended holds exactly the peers' acknowledged records since. Replaying
    // them re-appends each record at the data-file offsets the peer used (this index's ends
    // are the ones the peer started from), which rewrites the same bytes.
    std::unique_lock<std::shared_mutex> cl(core_->lock);
    Result<uint64_t> replayed = Error::io(ErrorKind::Other, "catch-up did not run");
    try {
        replayed = replay_wal(
            dir, core_->index, /*writable=*/true,
            [&](CoreIndex& c) {
                if (c.delta.inserted() >= kBatchFoldDocs) fold_reset(c, publish_);
            },
            expected_log_end_, nullptr, &prefetched);
    } catch (const std::exception& e) {
        replayed = Error::io(ErrorKind::Other, std::string("out of memory (") + e.what() + ")");
    }
    if (!replayed.is_ok()) {
        // The index may hold part of the peers' records: it no longer matches any point of the log.
        std::string text = "Quelvarn: catching up with another handle's writes failed (" + replayed.error().message() +
                           "); reopen the store to write through it";
        poison(text);
        return Error::python(PyExc::RecoveryRequiredError, std::move(text));
    }
    mark_changed(core_->index, fold_after_release);
    if (replayed.value() > expected_log_end_) peers_seen_.store(true);
    std::unique_lock<std::shared_mutex> wl(wal_->lock);
    expected_log_end_ = replayed.value();
    return Status::ok();
}

Status Store::check_no_foreign_writes() {
    if (core_->index.store.metadata_tail_untouched()) return Status::ok();
    return refuse_foreign_writes();
}

Error Store::refuse_foreign_writes() {
    std::string text = "Quelvarn: another handle wrote to this store after this handle opened it; reopen the store "
                       "to write through it";
    poison(text);
    return Error::python(PyExc::RecoveryRequiredError, std::move(text));
}

Status Store::checkpoint_after_threshold() {
    // The write itself is committed and durable in the log; only the checkpoint failed.
    Status st = persist_free();
    if (!st.is_ok()) return as_write_error(st.error());
    return st;
}

// ---------------------------------------------------------------------------------------------
// Checkpoints

Status Store::write_snapshot_tmp() {
    CoreIndex& c = core_->index;
    {
        // Postings and term frequencies since the last fold are only in the writer's log; a
        // fold moves them into the base the view below reads from.
        std::unique_lock<std::shared_mutex> wl(core_->lock);
        Status folded = apply_in_memory([&] {
            fold_reset(c, publish_);
            return Status::ok();
        });
        QV_TRY(folded);
    }
    // Writers are kept out by the write guard the caller holds; readers may go on meanwhile.
    std::shared_lock<std::shared_mutex> rl(core_->lock);
    const Base& b = *c.base;
    const uint64_t n = c.store.doc_offsets.size();
    SnapshotView v{
        .body_postings = b.body_postings,
        .title_postings = b.title_postings,
        .meta_str_index = c.meta_str_index,
        .meta_num_index = c.meta_num_index,
        .valid = c.valid,
        .deleted = c.deleted,
        .ext_to_int = c.store.ext_to_int,
        .doc_offsets = std::span<const uint64_t>(c.store.doc_offsets.begin(), n),
        .docs_end = c.store.docs_end,
        .ids_end = c.store.ids_end,
        .titles_end = c.store.titles_end,
        .meta_end = c.store.meta_end,
        .doc_lengths = c.doc_lengths_valid && c.doc_lengths.size() == n
                           ? std::span<const uint32_t>(c.doc_lengths.begin(), n)
                           : std::span<const uint32_t>(),
        .body_tf = c.tf_enabled ? &b.body_tf : nullptr,
        .title_tf = c.tf_enabled ? &b.title_tf : nullptr,
        .unindexed_presence = c.unindexed_presence,
        .meta_key_version = c.meta_key_version,
    };
    return write_snapshot_file(v, path_join(storage_path_, kSnapshotTmpName), /*sync=*/false);
}

std::vector<CoveredFile> covered_files(const DocStore& ds) {
    const uint64_t slots = ds.offset_slots * 8;
    return {{"docs.bin", ds.docs_end},     {"ids.bin", ds.ids_end},       {"ids_offsets.bin", slots},
            {"titles.bin", ds.titles_end}, {"titles_offsets.bin", slots}, {"metadata.bin", ds.meta_end},
            {"meta_offsets.bin", slots}};
}

Status Store::persist_free() {
    const std::string& dir = storage_path_;
    QV_TRY(ensure_not_stale_for_checkpoint(witness_key(), dir));
    {
        // A peer's writes since this handle loaded the store are in the log but not in this
        // index: checkpointing it would empty the log and drop them.
        std::unique_lock<std::shared_mutex> wl(wal_->lock);
        auto end = wal_->writer.logical_end();
        if (!end.is_ok()) return end.take_error();
        if (end.value() != expected_log_end_) return refuse_foreign_writes();
    }
    {
        std::shared_lock<std::shared_mutex> rl(core_->lock);
        QV_TRY(check_no_foreign_writes());
    }
    std::vector<CoveredFile> covered;
    {
        std::shared_lock<std::shared_mutex> rl(core_->lock);
        const DocStore& ds = core_->index.store;
        QV_TRY(ds.sync_all());
        covered = covered_files(ds);
    }
    remove_manifest(dir);
    QV_TRY(maybe_persist_fail("manifest-removed"));
    QV_TRY(write_snapshot_tmp());
    // The manifest's digests (the data files' live regions and the new snapshot) are computed
    // on another thread while this one waits for the snapshot to reach the disk.
    const std::string tmp_path = path_join(dir, kSnapshotTmpName);
    Result<ManifestPayload> digests = Error::io(ErrorKind::Other, "manifest digests were not computed");
    const auto compute = [&] {
        try {
            digests = compute_manifest_payload(dir, covered, kCoveredAppendOnly, *digest_cache_, tmp_path);
        } catch (const std::exception& e) {
            // Out of memory on this thread must fail the checkpoint, not end the process.
            digests = Error::io(ErrorKind::Other, std::string("computing the manifest digests failed (") + e.what() + ")");
        }
    };
    std::thread digester;
    try {
        digester = std::thread(compute);
    } catch (const std::system_error&) {
        compute();  // no thread to be had: one after the other
    }
    Status synced = [&]() -> Status {
        UniqueFd fd(::open(tmp_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return Error::os(errno);
        return fsync_fd(fd.get());
    }();
    if (digester.joinable()) digester.join();
    QV_TRY(synced);
    // A data file that no longer covers its live region fails here, before anything is published.
    QV_TRY(digests);
    // From here a crash leaves a publication half done: peers must not write over it until a
    // writable open has finished or dropped it.
    QV_TRY(proc_lock_->set_flag_byte(1));
    Status published = [&]() -> Status {
        QV_TRY(prepare_checkpoint(dir));
        QV_TRY(maybe_persist_fail("checkpoint-prepared"));
        const std::string snapshot = path_join(dir, kSnapshotFileName);
        // Held open across the rename, so that freeing the replaced snapshot happens at its
        // last close, which is left to another thread.
        UniqueFd replaced(::open(snapshot.c_str(), O_RDONLY | O_CLOEXEC));
        if (::rename(path_join(dir, kSnapshotTmpName).c_str(), snapshot.c_str()) != 0) return Error::os(errno);
        close_in_background(std::move(replaced));
        QV_TRY(sync_parent_dir(snapshot));
        QV_TRY(maybe_persist_fail("snapshot-replaced"));
        const ManifestPayload& manifest = digests.value();
        QV_TRY(write_manifest_file(dir, manifest, /*dir_sync=*/false));
        QV_TRY(maybe_persist_fail("manifest-written"));
        QV_TRY(reset_wal_file_with_dir_sync(*wal_, dir, *last_wal_sync_, flush_target_.get(), /*dir_sync=*/false));
        {
            std::unique_lock<std::shared_mutex> wl(wal_->lock);
            expected_log_end_ = 0;
        }
        QV_TRY(maybe_persist_fail("wal-reset"));
        QV_TRY(write_snapshot_witness(dir, manifest.snapshot));
        return finish_checkpoint(dir);
    }();
    if (!published.is_ok()) {
        poison("Quelvarn: checkpoint publication was interrupted; close and reopen this handle to recover before "
               "writing again.");
        return published;
    }
    QV_TRY(proc_lock_->set_flag_byte(0));
    store_checkpoint_witness(witness_key(), checkpoint_witness(dir));
    return Status::ok();
}

Status Store::persist() {
    QV_ASSIGN_OR_RETURN(std::optional<ProcessGuard> guard,
                        write_guard());
    Status st = persist_free();
    if (!st.is_ok()) return as_write_error(st.error());
    return st;
}

// ---------------------------------------------------------------------------------------------
// Writes

Status Store::add(const DocInput& doc, const std::optional<std::vector<std::string>>& skip_index) {
    const DocFieldLimits limits = DocFieldLimits::current();
    // Among peers, the document is tokenized before the write guard is taken: the others then
    // wait only for its insertion. (Alone, an add of an id already present tokenizes nothing.)
    std::optional<TalliedDoc> tallied;
    if (peers_seen_.load() && !validate_doc_field_sizes(doc.id.size(), doc.content.size(),
                                                        doc.title ? std::optional<size_t>(doc.title->size()) : std::nullopt,
                                                        doc.metadata.size(), limits)) {
        tallied.emplace().tally(doc.content, doc.title, doc.metadata);
    }
    return guarded_write([&]() -> Status {
        {
            std::shared_lock<std::shared_mutex> rl(core_->lock);
            QV_TRY(check_no_foreign_writes());
            QV_TRY(core_->index.insert_precheck(doc.id, doc.content, doc.title, doc.metadata, limits));
            if (core_->index.store.ext_id_present(doc.id)) return Status::ok();
        }
        uint64_t rollback_point = 0;
        std::vector<uint64_t> ends;
        bool threshold = false;
        QV_TRY(log_records(add_records({doc}, {0}, skip_index), rollback_point, ends, threshold));

        SkipFields skip;
        if (skip_index) skip.insert(skip_index->begin(), skip_index->end());
        Status applied;
        {
            std::unique_lock<std::shared_mutex> wl(core_->lock);
            applied = apply_in_memory([&] {
                Status st = core_->index.insert_in_mem_inner(doc.id, doc.content, doc.title, doc.metadata,
                                                             skip_index ? &skip : nullptr, /*validate=*/true,
                                                             tallied ? &*tallied : nullptr, &limits);
                if (st.is_ok()) mark_changed(core_->index, true);
                return st;
            });
        }
        if (!applied.is_ok()) {
            std::unique_lock<std::shared_mutex> wl(wal_->lock);
            return rollback_after(applied.error(), rollback_point);
        }
        if (threshold) return checkpoint_after_threshold();
        return Status::ok();
    });
}

Status Store::add_batch(const std::vector<DocInput>& docs, const std::optional<std::vector<std::string>>& skip_index) {
    return guarded_write([&]() -> Status {
        const DocFieldLimits limits = DocFieldLimits::current();
        std::vector<size_t> which;
        uint32_t first_id = 0;
        {
            std::shared_lock<std::shared_mutex> rl(core_->lock);
            QV_TRY(check_no_foreign_writes());
            absl::flat_hash_set<std::string_view> seen;
            for (size_t j = 0; j < docs.size(); ++j) {
                const DocInput& d = docs[j];
                QV_TRY(core_->index.insert_precheck(d.id, d.content, d.title, d.metadata, limits));
                if (!seen.insert(d.id).second) continue;  // first occurrence wins
                if (core_->index.store.ext_id_present(d.id)) continue;
                which.push_back(j);
            }
            // This handle is the only writer until the call returns (the write guard), so these
            // documents take the next ids in order.
            first_id = core_->index.doc_count();
        }
        if (which.empty()) return Status::ok();

        // Tokenizing starts now, on a helper thread, while this one writes the log records.
        TallyAhead tallied(
            which.size(),
            [&](size_t k) {
                const DocInput& d = docs[which[k]];
                return TallyAhead::Texts{d.content, d.title, d.metadata};
            },
            /*first_ahead=*/which.size() >= kTallyFirstAheadDocs);
        uint64_t rollback_point = 0;
        std::vector<uint64_t> ends;
        bool threshold = false;
        QV_TRY(log_records(add_records(docs, which, skip_index), rollback_point, ends, threshold));

        SkipFields skip;
        if (skip_index) skip.insert(skip_index->begin(), skip_index->end());
        size_t inserted = 0;
        Status failed;
        {
            std::unique_lock<std::shared_mutex> wl(core_->lock);
            CoreIndex& core = core_->index;
            // A long batch folds now and then so the writer's postings log (uncompressed) does not
            // hold all of it; readers still see the batch only as a whole.
            tallied.log_ahead(core, first_id, [&] {
                if (core.delta.inserted() >= kBatchFoldDocs) fold_reset(core, publish_, true);
            });
            failed = apply_in_memory([&] {
                // Leaving on an exception poisons the handle, but the helper must still stop
                // writing to the log, and drop what it logged past the stored documents, before
                // the lock is released to readers (a no-op after `settle`).
                struct Abandon {
                    TallyAhead& tallied;
                    const size_t& stored;
                    ~Abandon() { tallied.abandon(stored); }
                } abandon{tallied, inserted};
                for (size_t k = 0; k < which.size(); ++k) {
                    const DocInput& d = docs[which[k]];
                    const TalliedDoc* t = tallied.at(k);
                    const bool ahead = tallied.logs_ahead(k);
                    const uint32_t id = core.doc_count();
                    Status st = core.insert_in_mem_inner(d.id, d.content, d.title, d.metadata, skip_index ? &skip : nullptr,
                                                         /*validate=*/true, t, &limits, ahead);
                    if (!st.is_ok()) {
                        // Publish what made it in: that prefix stays committed.
                        tallied.settle(k);
                        mark_changed(core, true);
                        return st;
                    }
                    tallied.inserted(k, id);
                    ++inserted;
                }
                tallied.settle(which.size());
                mark_changed(core, true);
                return Status::ok();
            });
        }
        if (!failed.is_ok()) {
            const uint64_t keep = inserted == 0 ? rollback_point : ends[inserted - 1];
            std::unique_lock<std::shared_mutex> wl(wal_->lock);
            return rollback_after(failed.error(), keep,
                                  " (the first " + std::to_string(inserted) +
                                      " document(s) of the batch were committed; the rest were not)");
        }
        if (threshold) return checkpoint_after_threshold();
        return Status::ok();
    });
}

Status Store::remove(std::string_view id) {
    return guarded_write([&]() -> Status {
        {
            std::shared_lock<std::shared_mutex> rl(core_->lock);
            QV_TRY(check_no_foreign_writes());
            if (!core_->index.store.ext_id_present(id)) return Status::ok();
        }
        return delete_logged({std::string(id)});
    });
}

Status Store::delete_logged(const std::vector<std::string>& ids) {
    std::vector<WalEntryRef> records;
    records.reserve(ids.size());
    for (const std::string& id : ids) records.emplace_back(WalDeleteRef{id});
    uint64_t rollback_point = 0;
    std::vector<uint64_t> ends;
    bool threshold = false;
    QV_TRY(log_records(records, rollback_point, ends, threshold));
    {
        std::unique_lock<std::shared_mutex> wl(core_->lock);
        Status applied = apply_in_memory([&] {
            for (const std::string& id : ids) core_->index.delete_in_mem(id);
            mark_changed(core_->index, true);
            return Status::ok();
        });
        if (!applied.is_ok()) {
            wl.unlock();
            std::unique_lock<std::shared_mutex> wal_lock(wal_->lock);
            return rollback_after(applied.error(), rollback_point);
        }
    }
    if (threshold) return checkpoint_after_threshold();
    return Status::ok();
}

// ---------------------------------------------------------------------------------------------
// Reads

Result<uint64_t> Store::count() {
    QV_ASSIGN_OR_RETURN(std::optional<ProcessGuard> guard, read_guard());
    std::shared_lock<std::shared_mutex> rl(core_->lock);
    return core_->index.valid.cardinality();
}

Result<std::optional<std::string>> Store::get_content(std::string_view id, std::optional<uint64_t> max_result_bytes) {
    QV_ASSIGN_OR_RETURN(std::optional<ProcessGuard> guard, read_guard());
    std::shared_lock<std::shared_mutex> rl(core_->lock);
    const CoreIndex& core = core_->index;
    // The stored id is compared too: a 64-bit hash collision must not hand out another
    // document's text.
    const std::optional<uint32_t> doc = core.store.lookup_ext_id(id);
    if (!doc || !core.valid.contains(*doc)) return std::optional<std::string>();
    const auto over_budget = [&](uint64_t len) {
        return max_result_bytes && (len > UINT64_MAX / 4 || *max_result_bytes < 4 * len);
    };
    if (over_budget(core.store.document_len(*doc))) {
        return Error::python(PyExc::ValueError, "search result exceeds max_result_bytes");
    }
    std::string text = core.store.get_document(*doc);
    if (over_budget(text.size())) return Error::python(PyExc::ValueError, "search result exceeds max_result_bytes");
    return std::optional<std::string>(std::move(text));
}

Result<std::vector<ResultRow>> run_search(SearchKind kind, CoreRef core, const Snapshot& snap, SearchArgs args,
                                          const std::optional<std::string>& filter_text) {
    JsonValue filter;
    if (filter_text) {
        QV_ASSIGN_OR_RETURN(filter, parse_filter(*filter_text));
        args.filter = &filter;
    }
    switch (kind) {
        case SearchKind::Plain:
            return do_search(core, snap, args);
        case SearchKind::Bm25:
            return do_search_bm25(core, snap, args);
        case SearchKind::Query:
            return do_search_query(core, snap, args);
    }
    return std::vector<ResultRow>{};
}

Result<std::vector<ResultRow>> Store::search(SearchKind kind, const SearchArgs& args,
                                             const std::optional<std::string>& filter_text) {
    QV_ASSIGN_OR_RETURN(std::optional<ProcessGuard> guard, read_guard());
    // Without the cross-process read lock nothing keeps a vacuum from renumbering ids under
    // this search, so it counts as an active reader for as long as it runs.
    std::shared_ptr<const Snapshot> snap;
    ActiveReader counted;
    if (settings_.skip_proc_read_lock) {
        std::lock_guard<std::mutex> gate(*reader_gate);
        counted = ActiveReader(active_readers);
        snap = current_snapshot();
    } else {
        snap = current_snapshot();
    }
    return run_search(kind, CoreRef{core_->lock, core_->index}, *snap, args, filter_text);
}

Result<std::shared_ptr<ReadTxn>> Store::begin_read() {
    QV_TRY(ensure_healthy());
    catch_up_before_read();
    std::lock_guard<std::mutex> gate(*reader_gate);
    ActiveReader reader(active_readers);
    std::shared_ptr<const Snapshot> snap = current_snapshot();
    return std::make_shared<ReadTxn>(core_, std::move(snap), std::move(reader), vacuum_generation);
}

Result<bool> Store::exists(const JsonValue& filter) {
    QV_ASSIGN_OR_RETURN(std::optional<ProcessGuard> guard, read_guard());
    std::shared_lock<std::shared_mutex> rl(core_->lock);
    return !evaluate_filter(core_->index, filter).isEmpty();
}

Result<std::vector<RetrievedItem>> Store::retrieve_items(const JsonValue& filter,
                                                         std::optional<uint64_t> max_result_bytes) {
    QV_ASSIGN_OR_RETURN(std::optional<ProcessGuard> guard, read_guard());
    std::shared_lock<std::shared_mutex> rl(core_->lock);
    return quelvarn::retrieve_items(core_->index, evaluate_filter(core_->index, filter), max_result_bytes);
}

Result<std::string> Store::aggregate_unique(const JsonValue& filter, const AggregateRequest& req) {
    QV_ASSIGN_OR_RETURN(std::optional<ProcessGuard> guard, read_guard());
    std::shared_lock<std::shared_mutex> rl(core_->lock);
    return quelvarn::aggregate_unique(core_->index, evaluate_filter(core_->index, filter), req);
}

Result<uint64_t> Store::delete_by_filter(const JsonValue& filter) {
    return guarded_write([&]() -> Result<uint64_t> {
        std::vector<std::string> ids;
        {
            std::shared_lock<std::shared_mutex> rl(core_->lock);
            QV_TRY(check_no_foreign_writes());
            const Roaring matches = evaluate_filter(core_->index, filter);
            ids.reserve(matches.cardinality());
            for (uint32_t id : matches) {
                std::string ext = core_->index.store.get_external_id(id);
                // Only ids that lead back to this document: an unreadable record reads as "" and
                // must not turn into a delete of whatever document has the empty id.
                if (core_->index.store.lookup_ext_id(ext) == std::optional<uint32_t>(id)) ids.push_back(std::move(ext));
            }
        }
        if (ids.empty()) return uint64_t{0};
        QV_TRY(delete_logged(ids));
        return static_cast<uint64_t>(ids.size());
    });
}

Result<bool> Store::prewarm_delete_path() {
    QV_ASSIGN_OR_RETURN(std::optional<ProcessGuard> guard,
                        write_guard());
    std::unique_lock<std::shared_mutex> wl(core_->lock);
    return core_->index.purge_stale_numeric_indexes();
}

std::array<uint64_t, 3> Store::debug_fold_stats() const {
    return {publish_.last_fold_cost_us->load(std::memory_order_relaxed),
            publish_.publish_cost_since_fold_us->load(std::memory_order_relaxed),
            static_cast<uint64_t>(std::floor(publish_.fold_balance * 1000.0))};
}

std::array<uint64_t, 2> Store::debug_delta_stats() {
    std::shared_lock<std::shared_mutex> rl(core_->lock);
    return {core_->index.delta.doc_offsets.size(), core_->index.delta.deleted.cardinality()};
}

// ---------------------------------------------------------------------------------------------
// Drop

void Store::on_handle_drop() {
    std::shared_ptr<WalFlushTarget> target = std::move(flush_target_);
    const std::optional<std::string> reason = poison_reason();
    if (reason) {
        std::fprintf(stderr, "Quelvarn warning: closing poisoned handle: %s\n", reason->c_str());
        std::fflush(stderr);
    }
    if (wal_) {
        Status st = sync_wal_on_drop(*wal_, target.get(), reason, settings_.open_readonly_wal);
        if (!st.is_ok()) {
            std::fprintf(stderr, "Quelvarn warning: WAL sync failed during handle drop: %s\n",
                         st.error().message().c_str());
            std::fflush(stderr);
        }
    }
    if (target) unregister_wal_flush_target(target);
    if (core_) forget_checkpoint_witness(witness_key());
}

}  // namespace quelvarn
