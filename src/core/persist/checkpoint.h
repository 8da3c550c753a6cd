// The files that make a checkpoint safe to publish and to trust afterwards:
//  - store.id: the store's random identity, created by its first checkpoint;
//  - snapshot.witness: binds snapshot.bin to this store and to its exact length and CRC-32, so
//    a snapshot copied from elsewhere, cut short or swapped is noticed before it is used;
//  - checkpoint.pending: a hard link to the new snapshot, present only while one publishes; an
//    open that finds it finishes the publication (the snapshot was renamed into place) or
//    drops it (it was not);
//  - integrity.bin: lengths and CRC-32s of snapshot.bin and of the live region of each data
//    file as of the checkpoint;
//  - the checkpoint witness of each open handle (what snapshot.bin looked like when the handle
//    last loaded or wrote it), kept process-wide, so that a handle whose store a peer
//    checkpointed since refuses to checkpoint its outdated index over the peer's.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/util/error.h"
#include "core/util/fs.h"

namespace quelvarn {

inline constexpr const char* kSnapshotFileName = "snapshot.bin";
inline constexpr const char* kSnapshotTmpName = "snapshot.bin.tmp";
inline constexpr const char* kPendingName = "checkpoint.pending";
inline constexpr const char* kPendingTmpName = "checkpoint.pending.tmp";
inline constexpr const char* kWitnessName = "snapshot.witness";
inline constexpr const char* kStoreIdName = "store.id";
inline constexpr const char* kManifestName = "integrity.bin";
// Present while a vacuum commits; read-only handles must not open or refresh across it.
inline constexpr const char* kVacuumJournalName = "vacuum.journal";

using StoreId = std::array<uint8_t, 16>;

// Length and CRC-32 of a whole file or of a prefix of one.
struct FileDigest {
    uint64_t len = 0;
    uint32_t crc = 0;
    bool operator==(const FileDigest&) const = default;
};

// Writes `bytes` to "{name}.tmp" in `dir`, fsyncs it, renames it over `name` and fsyncs `dir`.
Status atomic_sidecar(const std::string& dir, const std::string& name, std::string_view bytes);

// The store's id; nothing when store.id does not exist. Damage: "store.id is damaged" or
// "store.id checksum is damaged" (InvalidData).
Result<std::optional<StoreId>> read_store_id(const std::string& dir);

// Writes snapshot.witness for the snapshot.bin in `dir`, creating store.id first when it is
// missing. The digest comes from `from_manifest` when given (a checkpoint has just computed
// it), else from reading the whole file.
Status write_snapshot_witness(const std::string& dir, const std::optional<FileDigest>& from_manifest);
// Checks snapshot.witness against store.id, snapshot.bin's length and a fresh integrity.bin.
// Nothing when the store has neither file (never checkpointed with a witness); otherwise the
// recorded digest, whose CRC the caller compares with the one it computes while decoding.
Result<std::optional<FileDigest>> verify_snapshot_witness(const std::string& dir);
Status remove_snapshot_witness(const std::string& dir);

// Links checkpoint.pending to the temporary snapshot (a copy where links are refused) and
// syncs the directory; refuses when one is already there.
Status prepare_checkpoint(const std::string& dir);
// Removes checkpoint.pending and syncs the directory.
Status finish_checkpoint(const std::string& dir);
// At a writable open: when checkpoint.pending exists, finishes its publication if
// snapshot.bin already holds the same bytes (empties the log, writes a witness from the file)
// and removes it in every case.
Status recover_pending_checkpoint(const std::string& dir);
Result<bool> path_exists(const std::string& path);

// CRC-32 of the first `len` bytes of `path` and how many bytes were there to read (fewer is
// not an error here). Length 0 reads nothing, so a missing file passes. Setting `cancel`
// stops the read between chunks with an Interrupted error.
Result<FileDigest> crc32_file_region(const std::string& path, uint64_t len,
                                     const std::atomic<bool>* cancel = nullptr);
// CRC-32 of a whole open file, from its start.
Result<FileDigest> crc32_whole_file(const std::string& path);

// One data file a manifest covers: its name and the length of its live region.
struct CoveredFile {
    std::string name;
    uint64_t len = 0;
};

struct ManifestEntry {
    std::string name;
    FileDigest digest;
};

struct ManifestPayload {
    uint32_t format_version = 1;
    FileDigest snapshot;
    std::vector<ManifestEntry> entries;
};

struct ManifestState {
    enum Kind { Absent, Damaged, Fresh } kind = Absent;
    std::string damaged_message;
    ManifestPayload payload;
};

// Remembered CRCs of the append-only data files' covered prefixes, so that the next manifest
// reads only what was appended since (a file replaced by another inode starts over).
struct DigestCache {
    struct Entry {
        std::optional<uint64_t> inode;
        uint64_t len = 0;
        uint32_t crc = 0;
    };
    std::mutex mu;
    absl::flat_hash_map<std::string, Entry> entries;
};

Result<ManifestState> read_manifest_state(const std::string& dir);
// The digests a manifest records: each of `files` over its covered length (append-only ones
// extended from `cache`) and the whole of `snapshot_path`.
Result<ManifestPayload> compute_manifest_payload(const std::string& dir, const std::vector<CoveredFile>& files,
                                                 const std::vector<bool>& append_only, DigestCache& cache,
                                                 const std::string& snapshot_path);
// Writes integrity.bin (through a synced temporary file and a rename).
Status write_manifest_file(const std::string& dir, const ManifestPayload& p, bool dir_sync);
// Deletes integrity.bin; errors are ignored (a stale manifest must not survive a checkpoint
// that could not remove it, but nothing else depends on the removal).
void remove_manifest(const std::string& dir);
// Writes integrity.bin for snapshot.bin and `files` (in order) and returns what it wrote.
// Append-only files (`append_only`) reuse `cache`.
Result<ManifestPayload> write_integrity_manifest(const std::string& dir, const std::vector<CoveredFile>& files,
                                                 const std::vector<bool>& append_only, DigestCache& cache,
                                                 bool dir_sync);

// Rewrites snapshot.bin of `dir` in the 13-field layout without term frequencies (for tests of
// the scoring fallback older stores take), drops integrity.bin, whose digest no longer holds,
// and rewrites snapshot.witness, when there is one, for the new bytes.
Status downgrade_snapshot_to_legacy_v3(const std::string& dir);

// Closes `fd` on a short-lived thread of its own: closing the last reference to a large
// replaced file frees all its blocks and cached pages, which the caller need not wait for.
void close_in_background(UniqueFd fd);

// Identity and change marks of a file, for callers that notice a peer's writes by them.
struct FileSignature {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t size = 0;
    __int128 mtime_ns = 0;
    __int128 ctime_ns = 0;
};
// Nothing when the file does not exist; other stat errors are returned.
Result<std::optional<FileSignature>> file_signature(const std::string& path);
// The counter in `.version` of `dir` (white space trimmed, optional sign, decimal digits); 0
// when the file is missing or holds anything else. Read errors are returned.
Result<__int128> read_version_counter(const std::string& dir);

// Inode and presence of the seven data files, snapshot.bin (with its modification time) and
// checkpoint.pending: what a checkpoint or vacuum changes when it publishes (renamed files get
// new inodes). A read-only open compares it before and after loading to refuse a mixed view.
struct GenerationEntry {
    std::optional<uint64_t> inode;
    bool present = false;
    std::optional<std::pair<int64_t, int64_t>> mtime;
    bool operator==(const GenerationEntry&) const = default;
};
using StorageGenerationSig = std::vector<GenerationEntry>;
StorageGenerationSig storage_generation_sig(const std::string& dir);

// What snapshot.bin looked like: absent, or its length, modification time and inode.
struct CheckpointWitness {
    bool present = false;
    uint64_t len = 0;
    std::optional<std::pair<int64_t, int64_t>> mtime;
    std::optional<uint64_t> inode;
    bool operator==(const CheckpointWitness&) const = default;
};
CheckpointWitness checkpoint_witness(const std::string& dir);
// The process-wide witnesses, keyed by the identity of a handle's index.
void store_checkpoint_witness(const void* handle_key, const CheckpointWitness& w);
void forget_checkpoint_witness(const void* handle_key);
// Fails with the "refusing to checkpoint" text when snapshot.bin changed since the handle's
// witness was stored.
Status ensure_not_stale_for_checkpoint(const void* handle_key, const std::string& dir);

}  // namespace quelvarn
