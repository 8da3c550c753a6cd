// Vacuum: compaction beside the live files, the commit that swaps them in and installs the
// renumbered index, the persistence that follows, and the recovery of an interrupted vacuum at
// the next writable open.
//
// The commit point is the journal recording ReplacingFiles. Before it a crash leaves the old
// store (recovery removes the temporaries); from it on, the compacted one (recovery renames
// whatever .vac file is left, empties the log and writes a witness). From the commit point
// until the vacuum is finished or recovered, the interrupted-checkpoint flag keeps other
// writers out: their maps point at the replaced files and their appends to a log that is
// about to be emptied would be lost.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/persist/checkpoint.h"
#include "core/persist/snapshot_file.h"
#include "core/store/store.h"
#include "core/util/env.h"
#include "core/util/fs.h"
#include "core/vacuum/compact.h"
#include "core/vacuum/journal.h"

namespace quelvarn {

namespace {

constexpr std::array<const char*, 7> kSwapOrder = {"docs.bin",           "ids.bin",      "ids_offsets.bin", "titles.bin",
                                                   "titles_offsets.bin", "metadata.bin", "meta_offsets.bin"};

std::string quoted_path(const std::string& p) {
    std::string out = "\"";
    for (char c : p) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

Status rename_vac_over(const std::string& dir, const char* name) {
    const std::string from = path_join(dir, std::string(name) + ".vac");
    const std::string to = path_join(dir, name);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int err = errno;
        return Error::io(kind_from_errno(err), "Failed to rename " + quoted_path(from) + " to " + quoted_path(to) +
                                                   ": " + os_error_text(err));
    }
    return Status::ok();
}

uint64_t epoch_ms() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

Status sync_dir(const std::string& dir) { return sync_parent_dir(path_join(dir, kSnapshotFileName)); }

// The committed stages: from the commit point on, the compacted store is authoritative.
bool after_commit_point(const std::optional<VacuumJournal>& j) { return j && vacuum_committed(j->stage); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The method

Result<bool> Store::vacuum() {
    QV_ASSIGN_OR_RETURN(std::optional<ProcessGuard> guard, write_guard());
    {
        // A pinned read transaction holds old ids: renumbering under it is refused, visibly.
        std::lock_guard<std::mutex> gate(*reader_gate);
        if (active_readers->load() > 0) return false;
    }
    {
        std::shared_lock<std::shared_mutex> rl(core_->lock);
        if (core_->index.deleted.isEmpty()) return false;
    }
    auto body = vacuum_body();
    if (body.is_ok()) return body;
    const Error& e = body.error();
    auto j = load_vacuum_journal(storage_path_);
    if (!j.is_ok() || !after_commit_point(j.value())) return Error::python(PyExc::OSError, e.message());
    // From the commit point on, the files on disk are the compacted store's and only a
    // reopen (which finishes the vacuum) gives a handle that agrees with them.
    std::string text = "Quelvarn vacuum failed after its commit point (OSError: " + e.message() +
                       "). The next open will roll the compacted snapshot forward and reset the WAL, so this handle "
                       "is no longer usable and must be reopened; do not retry writes on it.";
    poison_->poison_replacing(text);
    return Error::python(PyExc::RecoveryRequiredError, std::move(text));
}

Result<bool> Store::vacuum_body() {
    const std::string& dir = storage_path_;
    VacuumJournal j;
    j.mode = env_bool(env::VACUUM_IN_PLACE, false) ? VacuumMode::InPlace : VacuumMode::Rewrite;
    {
        std::shared_lock<std::shared_mutex> rl(core_->lock);
        j.desired_capacity = core_->index.valid.cardinality() + 1000;
        j.original_capacity = core_->index.store.offset_slots;
    }
    j.created_at_epoch_ms = epoch_ms();
    j.stage = VacuumStage::Preparing;
    QV_TRY(save_vacuum_journal(dir, j));
    QV_TRY(maybe_vacuum_fail(VacuumStage::Preparing));

    // Phase 1: compaction beside the live files, readers going on meanwhile. The base must hold
    // every posting to be renumbered, so the writer's log is folded into it first.
    {
        std::unique_lock<std::shared_mutex> wl(core_->lock);
        QV_TRY(apply_in_memory([&] {
            fold_reset(core_->index, publish_);
            return Status::ok();
        }));
    }
    Result<SnapshotData> prepared = Error::io(ErrorKind::Other, "compaction did not run");
    {
        std::shared_lock<std::shared_mutex> rl(core_->lock);
        try {
            prepared = vacuum_prepare(core_->index, dir);
        } catch (const std::bad_alloc&) {
            prepared = Error::io(ErrorKind::Other, "out of memory while compacting");
        }
    }
    QV_TRY(prepared);

    // Phase 2: no reader may hold an old id when the ids change.
    std::unique_lock<std::mutex> gate(*reader_gate);
    const uint64_t drain_ms = env_u64(env::VACUUM_DRAIN_MS, 1000);
    const auto start = std::chrono::steady_clock::now();
    while (active_readers->load() > 0) {
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(drain_ms)) {
            gate.unlock();
            // Nothing live was touched: the last checkpoint's manifest still describes the store.
            QV_TRY(cleanup_vacuum_temp_artifacts(dir));
            QV_TRY(clear_vacuum_journal(dir));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    // Phase 3: commit. Peers stay out until the vacuum is finished or recovered.
    QV_TRY(proc_lock_->set_flag_byte(1));
    // The manifest describes the files about to be replaced; it is written anew at the end.
    remove_manifest(dir);
    {
        std::unique_lock<std::shared_mutex> wl(core_->lock);
        CoreIndex& core = core_->index;
        QV_TRY(write_vacuum_stage(dir, j, VacuumStage::ReplacingFiles));
        {
            // The old files are unmapped and closed before their names are taken over.
            DocStore old = std::move(core.store);
        }
        for (const char* name : kSwapOrder) QV_TRY(rename_vac_over(dir, name));
        QV_ASSIGN_OR_RETURN(DocStore fresh, DocStore::open(dir, /*read_only=*/false));
        core.store = std::move(fresh);
        QV_TRY(core.install_snapshot(std::move(prepared.value())));
        fold_reset(core, publish_);
    }
    vacuum_generation->fetch_add(1);
    gate.unlock();

    // Phase 4: persistence.
    QV_TRY(write_vacuum_stage(dir, j, VacuumStage::SlotsCompacted));
    QV_TRY(write_vacuum_intent(dir));
    QV_TRY(write_vacuum_stage(dir, j, VacuumStage::CommitIntentWritten));
    QV_TRY(write_vacuum_stage(dir, j, VacuumStage::FilesReplaced));
    QV_TRY(write_vacuum_stage(dir, j, VacuumStage::CommitReady));
    QV_TRY(finalize_vacuum_commit(j));
    store_checkpoint_witness(witness_key(), checkpoint_witness(dir));
    QV_TRY(proc_lock_->set_flag_byte(0));
    return true;
}

Status Store::finalize_vacuum_commit(VacuumJournal& j) {
    const std::string& dir = storage_path_;
    {
        std::lock_guard<std::mutex> g(digest_cache_->mu);
        digest_cache_->entries.clear();  // the files it describes were replaced
    }
    QV_TRY(write_snapshot_tmp());
    const std::string tmp = path_join(dir, kSnapshotTmpName);
    {
        UniqueFd fd(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return Error::os(errno);
        QV_TRY(fsync_fd(fd.get()));
    }
    QV_TRY(write_vacuum_stage(dir, j, VacuumStage::SnapshotTempWritten));
    const std::string snapshot = path_join(dir, kSnapshotFileName);
    if (::rename(tmp.c_str(), snapshot.c_str()) != 0) return Error::os(errno);
    // Also makes the data-file renames of the commit durable.
    QV_TRY(sync_dir(dir));
    QV_TRY(write_vacuum_stage(dir, j, VacuumStage::SnapshotReplaced));
    QV_TRY(reset_wal_file_with_dir_sync(*wal_, dir, *last_wal_sync_, flush_target_.get(), /*dir_sync=*/true));
    {
        std::unique_lock<std::shared_mutex> wl(wal_->lock);
        expected_log_end_ = 0;
    }
    QV_TRY(write_vacuum_stage(dir, j, VacuumStage::WalReset));
    std::vector<CoveredFile> covered;
    {
        std::shared_lock<std::shared_mutex> rl(core_->lock);
        const DocStore& ds = core_->index.store;
        QV_TRY(ds.sync_all());
        covered = covered_files(ds);
    }
    QV_ASSIGN_OR_RETURN(ManifestPayload manifest,
                        write_integrity_manifest(dir, covered, kCoveredAppendOnly, *digest_cache_, /*dir_sync=*/true));
    QV_TRY(write_snapshot_witness(dir, manifest.snapshot));
    (void)clear_vacuum_intent(dir);
    QV_TRY(clear_vacuum_journal(dir));
    return cleanup_vacuum_temp_artifacts(dir);
}

Status Store::finalize_vacuum_recovery_if_needed() {
    const std::string& dir = storage_path_;
    QV_ASSIGN_OR_RETURN(std::optional<VacuumJournal> j, load_vacuum_journal(dir));
    if (!j) return Status::ok();
    if (j->stage == VacuumStage::Preparing || j->stage == VacuumStage::WalReset) {
        if (j->stage == VacuumStage::Preparing) QV_TRY(cleanup_vacuum_temp_artifacts(dir));
        (void)clear_vacuum_intent(dir);
        if (j->stage == VacuumStage::WalReset) QV_TRY(cleanup_vacuum_temp_artifacts(dir));
        return clear_vacuum_journal(dir);
    }
    return finalize_vacuum_commit(*j);
}

// ---------------------------------------------------------------------------------------------
// Recovery at open, before any snapshot is read

Result<bool> recover_interrupted_vacuum(const std::string& dir) {
    auto loaded = load_vacuum_journal(dir);
    QV_ASSIGN_OR_RETURN(const bool intent, path_exists(path_join(dir, kVacuumIntentName)));
    QV_ASSIGN_OR_RETURN(const bool old_intent, path_exists(path_join(dir, kVacuumOldIntentName)));
    const bool have_journal = loaded.is_ok() && loaded.value().has_value();
    if (!have_journal && !intent && old_intent) (void)::unlink(path_join(dir, kVacuumOldIntentName).c_str());
    if (!loaded.is_ok()) {
        if (intent) {
            return Error::io(ErrorKind::InvalidData,
                             "corrupt vacuum journal with intent present (fail closed): " + loaded.error().message());
        }
        (void)clear_vacuum_journal(dir);
        QV_TRY(cleanup_vacuum_temp_artifacts(dir));
        return false;
    }
    if (!have_journal) {
        if (intent) {
            return Error::io(ErrorKind::InvalidData, "vacuum intent exists without valid vacuum journal (fail closed)");
        }
        QV_TRY(cleanup_vacuum_temp_artifacts(dir));
        return false;
    }
    const VacuumJournal& j = *loaded.value();
    if (j.stage == VacuumStage::Preparing) {
        // Nothing of the store was replaced: the old one stands.
        QV_TRY(cleanup_vacuum_temp_artifacts(dir));
        (void)clear_vacuum_intent(dir);
        QV_TRY(clear_vacuum_journal(dir));
    } else if (j.stage == VacuumStage::WalReset) {
        QV_TRY(write_snapshot_witness(dir, std::nullopt));
        (void)clear_vacuum_intent(dir);
        QV_TRY(cleanup_vacuum_temp_artifacts(dir));
        QV_TRY(clear_vacuum_journal(dir));
    } else {
        // Roll forward: every step can be repeated, so an open that fails midway is continued
        // by the next one.
        for (const char* name : kSwapOrder) {
            QV_ASSIGN_OR_RETURN(const bool left, path_exists(path_join(dir, std::string(name) + ".vac")));
            if (left) QV_TRY(rename_vac_over(dir, name));
        }
        const std::string vac_snapshot = path_join(dir, kSnapshotVacName);
        QV_ASSIGN_OR_RETURN(const bool snap_left, path_exists(vac_snapshot));
        if (snap_left && ::rename(vac_snapshot.c_str(), path_join(dir, kSnapshotFileName).c_str()) != 0) {
            return Error::os(errno);
        }
        QV_TRY(sync_dir(dir));
        const std::string wal = path_join(dir, "wal.bin");
        QV_ASSIGN_OR_RETURN(const bool wal_there, path_exists(wal));
        if (wal_there) {
            // Its records predate the compaction, which holds them all.
            UniqueFd fd(::open(wal.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
            if (!fd.valid()) return Error::os(errno);
            QV_TRY(fsync_fd(fd.get()));
        }
        QV_TRY(write_snapshot_witness(dir, std::nullopt));
        (void)clear_vacuum_intent(dir);
        QV_TRY(cleanup_vacuum_temp_artifacts(dir));
        QV_TRY(clear_vacuum_journal(dir));
    }
    // A journal still here would be a vacuum whose commit the end of the open completes.
    auto again = load_vacuum_journal(dir);
    return again.is_ok() && after_commit_point(again.value());
}

}  // namespace quelvarn
