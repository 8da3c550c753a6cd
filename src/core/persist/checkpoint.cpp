// Store identity, snapshot witness, publication marker, integrity manifest and the staleness
// guard of checkpoints.
#include "core/persist/checkpoint.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <thread>

#include "core/persist/snapshot_file.h"
#include "core/util/bytes.h"
#include "core/util/fs.h"
#include "core/util/utf8.h"

namespace quelvarn {

namespace {

// Buffer size for copying and CRC reads; `crc32_range` shrinks its buffer to the region length, so
// a small region never allocates the full MiB.
constexpr size_t kReadChunk = size_t{1} << 20;
constexpr char kStoreIdMagic[8] = {'Q', 'V', 'S', 'T', 'O', 'R', 'E', '1'};
constexpr char kWitnessMagic[8] = {'Q', 'V', 'S', 'N', 'A', 'P', 'W', '1'};
constexpr char kManifestMagic[8] = {'Q', 'V', 'I', 'N', 'T', 'E', 'G', '1'};
// store.id is the magic, the store id, then a CRC-32 of everything before it stored at byte 24,
// which is 28 bytes in all.
constexpr size_t kStoreIdBytes = 28;
// snapshot.witness is the magic, the store id, the snapshot length (u64 at byte 24), its CRC (u32
// at 32), then a CRC-32 of the first 36 bytes at byte 36.
constexpr size_t kWitnessBytes = 40;

// A CRC-32 of `bytes` from a zero seed: the self-checksum of each sidecar and of the manifest
// payload.
uint32_t crc_of(std::string_view bytes) {
    return static_cast<uint32_t>(::crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// memcpy, so the pointer need not be aligned.
uint32_t load_u32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t load_u64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Every damaged or inconsistent sidecar is reported with this one error kind, InvalidData.
Error invalid(std::string msg) { return Error::io(ErrorKind::InvalidData, std::move(msg)); }

// Reads a whole small file; nothing when it does not exist.
Result<std::optional<std::string>> read_small_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::optional<std::string>();
        return Error::os(errno);
    }
    std::string out;
    // Reads until `read` returns 0, retrying EINTR, so a short read never truncates the result.
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::os(errno);
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return std::optional<std::string>(std::move(out));
}

// A file that is already gone counts as success, so removing twice is harmless; any other unlink
// failure is returned.
Status unlink_if_present(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Status::ok();
    return Error::os(errno);
}

// Fills the id from getrandom, looping because a call may return fewer bytes than asked, then
// writes the file through `atomic_sidecar`, so readers see either no store.id or a complete one.
Result<StoreId> create_store_id(const std::string& dir) {
    StoreId id{};
    size_t got = 0;
    while (got < id.size()) {
        const ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::io(ErrorKind::Other, "store.id randomness: " + Error::os(errno).message());
        got += static_cast<size_t>(n);
    }
    std::string bytes(kStoreIdMagic, 8);
    bytes.append(reinterpret_cast<const char*>(id.data()), id.size());
    std::string tail;
    // The CRC covers the magic and the id, which is what `read_store_id` checks at byte 24.
    ByteWriter(tail).put_u32(crc_of(bytes));
    bytes += tail;
    QV_TRY(atomic_sidecar(dir, kStoreIdName, bytes));
    return id;
}

// Copies `from` to `to` with the same permission bits and fsyncs the copy.
Status copy_file_synced(const std::string& from, const std::string& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return Error::os(errno);
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return Error::os(errno);
    // Masking with 07777 keeps permission and special bits but no file-type bits; O_TRUNC discards
    // any earlier partial copy at `to`.
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
    if (!out.valid()) return Error::os(errno);
    std::string buf(kReadChunk, '\0');
    for (;;) {
        const ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::os(errno);
        if (n == 0) break;
        QV_TRY(write_all_fd(out.get(), std::string_view(buf.data(), static_cast<size_t>(n))));
    }
    // Only the file is synced; making its name durable is left to the caller's rename and
    // directory sync.
    return fsync_fd(out.get());
}

// Whether two files hold the same bytes; a missing `b` is "no".
Result<bool> same_bytes(const std::string& a, const std::string& b) {
    UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fa.valid()) return Error::os(errno);
    UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fb.valid()) {
        if (errno == ENOENT) return false;
        return Error::os(errno);
    }
    QV_ASSIGN_OR_RETURN(const uint64_t la, fd_len(fa.get()));
    QV_ASSIGN_OR_RETURN(const uint64_t lb, fd_len(fb.get()));
    // Files of different lengths differ, so no bytes are read.
    if (la != lb) return false;
    char x[8192], y[8192];
    uint64_t at = 0;
    while (at < la) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof x, la - at));
        // Each round reads the same range [at, at + want) of both files with pread, which leaves
        // the descriptors' offsets alone, then compares the two buffers.
        for (auto [fd, buf] : {std::pair<int, char*>{fa.get(), x}, std::pair<int, char*>{fb.get(), y}}) {
            size_t got = 0;
            while (got < want) {
                const ssize_t n = ::pread(fd, buf + got, want - got, static_cast<off_t>(at + got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return Error::os(errno);
                if (n == 0) return false;  // shrank while compared
                got += static_cast<size_t>(n);
            }
        }
        if (std::memcmp(x, y, want) != 0) return false;
        at += want;
    }
    return true;
}

}  // namespace

// Any stat failure other than ENOENT, such as a permission error, is returned rather than reported
// as "absent".
Result<bool> path_exists(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return Error::os(errno);
}

namespace {

// Writes `bytes` to "{path}.tmp", fsyncs it and renames it over `path`; with `dir_sync` the
// directory is synced too, so the new name is durable.
Status replace_file(const std::string& path, std::string_view bytes, bool dir_sync) {
    const std::string tmp = path + ".tmp";
    {
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd.valid()) return Error::os(errno);
        QV_TRY(write_all_fd(fd.get(), bytes));
        // The data is synced before the rename, so after a crash the name never refers to a file
        // whose bytes were lost.
        QV_TRY(fsync_fd(fd.get()));
    }
    // rename replaces an existing `path` atomically, so readers see the old contents or the new
    // ones.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return Error::os(errno);
    return dir_sync ? sync_parent_dir(path) : Status::ok();
}

}  // namespace

// Sidecars always sync the directory, so the replacement survives a crash once this returns.
Status atomic_sidecar(const std::string& dir, const std::string& name, std::string_view bytes) {
    return replace_file(path_join(dir, name), bytes, /*dir_sync=*/true);
}

// ---------------------------------------------------------------------------------------------
// store.id and snapshot.witness

Result<std::optional<StoreId>> read_store_id(const std::string& dir) {
    // A missing file yields an empty optional; a wrong size, magic or checksum is InvalidData,
    // never a guessed id.
    QV_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_small_file(path_join(dir, kStoreIdName)));
    if (!bytes) return std::optional<StoreId>();
    if (bytes->size() != kStoreIdBytes || std::memcmp(bytes->data(), kStoreIdMagic, 8) != 0) {
        return invalid("store.id is damaged");
    }
    // The CRC covers bytes 0 to 23, the magic and the id, and is stored in bytes 24 to 27.
    if (crc_of(std::string_view(*bytes).substr(0, 24)) != load_u32(bytes->data() + 24)) {
        return invalid("store.id checksum is damaged");
    }
    StoreId id;
    std::memcpy(id.data(), bytes->data() + 8, id.size());
    return std::optional<StoreId>(id);
}

namespace {

// CRC-32 of `len` bytes of `path` from byte `from`, and how many were there to read.
Result<FileDigest> crc32_range(const std::string& path, uint64_t from, uint64_t len,
                               const std::atomic<bool>* cancel = nullptr) {
    // A zero-length region returns an empty digest without opening the file, so even a missing
    // file is not an error here.
    if (len == 0) return FileDigest{};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Error::os(errno);
    std::string buf(static_cast<size_t>(std::min<uint64_t>(kReadChunk, len)), '\0');
    // crc32_z with a null buffer yields the initial CRC value.
    uLong crc = ::crc32_z(0L, Z_NULL, 0);
    uint64_t done = 0;
    while (done < len) {
        // Cancellation is checked before each chunk, so a long read stops within one chunk of the
        // request.
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            return Error::io(ErrorKind::Interrupted, "CRC read cancelled");
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), len - done));
        const ssize_t n = ::pread(fd.get(), buf.data(), want, static_cast<off_t>(from + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::os(errno);
        // End of file before `len` ends the loop; the returned length shows the shortfall, and
        // callers decide whether it is an error.
        if (n == 0) break;
        crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
    }
    return FileDigest{done, static_cast<uint32_t>(crc)};
}

}  // namespace

Result<FileDigest> crc32_file_region(const std::string& path, uint64_t len, const std::atomic<bool>* cancel) {
    return crc32_range(path, 0, len, cancel);
}

// Reads the length stat reported; reading fewer bytes than that is UnexpectedEof, while bytes
// appended after the stat are not covered.
Result<FileDigest> crc32_whole_file(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Error::os(errno);
    const auto len = static_cast<uint64_t>(st.st_size);
    QV_ASSIGN_OR_RETURN(FileDigest d, crc32_file_region(path, len));
    if (d.len != len) return Error::io(ErrorKind::UnexpectedEof, "snapshot.bin shrank while it was read");
    return d;
}

// A digest the caller already has from the manifest spares a second full read of the snapshot.
// When store.id is missing, one is created, so every witness names a store.
Status write_snapshot_witness(const std::string& dir, const std::optional<FileDigest>& from_manifest) {
    FileDigest digest;
    if (from_manifest) {
        digest = *from_manifest;
    } else {
        QV_ASSIGN_OR_RETURN(digest, crc32_whole_file(path_join(dir, kSnapshotFileName)));
    }
    QV_ASSIGN_OR_RETURN(std::optional<StoreId> id, read_store_id(dir));
    if (!id) {
        QV_ASSIGN_OR_RETURN(StoreId fresh, create_store_id(dir));
        id = fresh;
    }
    // Builds the 40-byte layout: 8 magic, 16 id, 8 length, 4 CRC, then a 4-byte CRC of those 36
    // bytes.
    std::string bytes(kWitnessMagic, 8);
    bytes.append(reinterpret_cast<const char*>(id->data()), id->size());
    ByteWriter w(bytes);
    w.put_u64(digest.len);
    w.put_u32(digest.crc);
    w.put_u32(crc_of(bytes));
    return atomic_sidecar(dir, kWitnessName, bytes);
}

// When neither store.id nor the witness exists, the result is an empty optional (nothing to
// verify); one without the other is InvalidData. The snapshot's length is checked here, and its
// recorded digest is returned for the caller.
Result<std::optional<FileDigest>> verify_snapshot_witness(const std::string& dir) {
    QV_ASSIGN_OR_RETURN(std::optional<StoreId> id, read_store_id(dir));
    QV_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_small_file(path_join(dir, kWitnessName)));
    // Size is checked first, so a witness of the wrong size reads as damaged even when store.id is
    // missing.
    if (bytes && bytes->size() != kWitnessBytes) return invalid("snapshot.witness is damaged");
    if (!id && !bytes) return std::optional<FileDigest>();
    if (!id || !bytes) return invalid("snapshot witness sidecar is missing");
    const char* p = bytes->data();
    if (std::memcmp(p, kWitnessMagic, 8) != 0) return invalid("snapshot.witness is damaged");
    // A witness copied from another store is refused by comparing its id with this store's.
    if (std::memcmp(p + 8, id->data(), id->size()) != 0) return invalid("snapshot.witness belongs to another store");
    if (crc_of(std::string_view(*bytes).substr(0, 36)) != load_u32(p + 36)) {
        return invalid("snapshot.witness checksum is damaged");
    }
    const FileDigest recorded{load_u64(p + 24), load_u32(p + 32)};
    struct stat st;
    if (::stat(path_join(dir, kSnapshotFileName).c_str(), &st) != 0) return Error::os(errno);
    // Only the length of snapshot.bin is compared here; the recorded CRC is returned, not
    // recomputed.
    if (static_cast<uint64_t>(st.st_size) != recorded.len) {
        return invalid("snapshot.bin length differs from snapshot.witness");
    }
    QV_ASSIGN_OR_RETURN(ManifestState m, read_manifest_state(dir));
    // Only a Fresh manifest is compared; a missing or Damaged one does not fail verification here.
    if (m.kind == ManifestState::Fresh && !(m.payload.snapshot == recorded)) {
        return invalid(
            "integrity.bin does not describe the files next to it: its snapshot digest differs from "
            "snapshot.witness. If this is a stale manifest from an older interrupted checkpoint, DELETE "
            "integrity.bin and reopen; snapshot.witness will still verify the actual snapshot bytes.");
    }
    return std::optional<FileDigest>(recorded);
}

Status remove_snapshot_witness(const std::string& dir) {
    const std::string path = path_join(dir, kWitnessName);
    QV_ASSIGN_OR_RETURN(const bool there, path_exists(path));
    // Nothing to remove means no directory sync either.
    if (!there) return Status::ok();
    QV_TRY(unlink_if_present(path));
    return sync_parent_dir(path);
}

// ---------------------------------------------------------------------------------------------
// checkpoint.pending

Status prepare_checkpoint(const std::string& dir) {
    const std::string tmp = path_join(dir, kSnapshotTmpName);
    const std::string pending = path_join(dir, kPendingName);
    const auto already = [] {
        return Error::io(ErrorKind::AlreadyExists, "checkpoint.pending already exists; recover it before publishing");
    };
    if (::link(tmp.c_str(), pending.c_str()) != 0) {
        if (errno == EEXIST) return already();
        // The link failed for a reason other than EEXIST; the marker is still checked, so the copy
        // never overwrites an existing one.
        QV_ASSIGN_OR_RETURN(const bool there, path_exists(pending));
        if (there) return already();
        // No hard links here (some file systems refuse them): a complete copy marks the
        // publication just as well, since recovery compares bytes, not inodes.
        const std::string copy = path_join(dir, kPendingTmpName);
        QV_TRY(copy_file_synced(tmp, copy));
        if (::rename(copy.c_str(), pending.c_str()) != 0) return Error::os(errno);
    }
    // Syncing the directory makes the marker durable before the caller goes on with the
    // publication.
    return sync_parent_dir(pending);
}

Status finish_checkpoint(const std::string& dir) {
    const std::string pending = path_join(dir, kPendingName);
    // Unlike `unlink_if_present`, a missing marker is an error here.
    if (::unlink(pending.c_str()) != 0) return Error::os(errno);
    return sync_parent_dir(pending);
}

// No marker means nothing to do. Otherwise the marker must decode as a complete snapshot. When it
// matches snapshot.bin byte for byte, the publication had landed, so the log is emptied and the
// witness is rewritten; in either case the marker is then removed.
Status recover_pending_checkpoint(const std::string& dir) {
    const std::string pending = path_join(dir, kPendingName);
    QV_ASSIGN_OR_RETURN(const bool there, path_exists(pending));
    if (!there) return Status::ok();
    // Only a complete snapshot was ever linked; one that does not decode is damage, not an
    // interrupted publication, and must not be guessed at.
    QV_ASSIGN_OR_RETURN(std::optional<LoadedSnapshot> loaded, read_snapshot_file(pending, false));
    if (!loaded) return invalid("empty checkpoint.pending");
    // The decoded snapshot is only a validity check; it is freed before the byte comparison.
    loaded.reset();
    // A missing snapshot.bin compares as different, so only the marker is removed and the old
    // state stands.
    QV_ASSIGN_OR_RETURN(const bool published, same_bytes(pending, path_join(dir, kSnapshotFileName)));
    if (published) {
        // The new snapshot is in place, so the log holds nothing it lacks: what a crash left
        // of the publication is the log reset and the witness.
        UniqueFd wal(::open(path_join(dir, "wal.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!wal.valid()) return Error::os(errno);
        QV_TRY(fsync_fd(wal.get()));
        QV_TRY(write_snapshot_witness(dir, std::nullopt));
    }
    return finish_checkpoint(dir);
}

// ---------------------------------------------------------------------------------------------
// integrity.bin

Result<ManifestState> read_manifest_state(const std::string& dir) {
    QV_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_small_file(path_join(dir, kManifestName)));
    ManifestState st;
    if (!bytes) return st;
    const auto damaged = [&] {
        ManifestState d;
        d.kind = ManifestState::Damaged;
        d.damaged_message = "integrity.bin is present (" + std::to_string(bytes->size()) +
                            " bytes) but is not a self-consistent manifest (bad magic, bad self-CRC, or truncated)";
        return d;
    };
    if (bytes->size() < 16 || std::memcmp(bytes->data(), kManifestMagic, 8) != 0) return damaged();
    const uint32_t plen = load_u32(bytes->data() + 8);
    // `size - 16` cannot underflow because size >= 16 was checked; e.g. a 20-byte file claiming
    // plen 5 leaves 4 < 5 and is damaged. Bytes past the payload are ignored.
    if (bytes->size() - 16 < plen) return damaged();
    const std::string_view payload = std::string_view(*bytes).substr(16, plen);
    if (crc_of(payload) != load_u32(bytes->data() + 12)) return damaged();
    ByteReader r(payload);
    ManifestPayload p;
    uint64_t count = 0;
    if (!r.get_u32(p.format_version) || !r.get_u64(p.snapshot.len) || !r.get_u32(p.snapshot.crc) ||
        !r.get_u64(count)) {
        return damaged();
    }
    // A bogus large count ends at the first read past the payload, which fails and marks the
    // manifest damaged.
    for (uint64_t i = 0; i < count; ++i) {
        ManifestEntry e;
        // Entry names must be valid UTF-8 as well as readable.
        if (!r.get_str(e.name) || !utf8_valid(e.name) || !r.get_u64(e.digest.len) || !r.get_u32(e.digest.crc)) {
            return damaged();
        }
        p.entries.push_back(std::move(e));
    }
    st.kind = ManifestState::Fresh;
    st.payload = std::move(p);
    return st;
}

// Errors are ignored and the directory is not synced, so the removal may not survive a crash.
void remove_manifest(const std::string& dir) { (void)::unlink(path_join(dir, kManifestName).c_str()); }

// Holds the cache lock for the whole computation. For append-only files whose inode matches the
// cache and whose cached length is not past the live length, only new bytes are read: e.g. cached
// 1000 bytes with CRC C and f.len 1500 reads bytes 1000 to 1499 and combines C with that tail's
// CRC over 500 bytes. Other files are read in full.
Result<ManifestPayload> compute_manifest_payload(const std::string& dir, const std::vector<CoveredFile>& files,
                                                 const std::vector<bool>& append_only, DigestCache& cache,
                                                 const std::string& snapshot_path) {
    std::lock_guard<std::mutex> g(cache.mu);
    ManifestPayload p;
    for (size_t i = 0; i < files.size(); ++i) {
        const CoveredFile& f = files[i];
        const std::string path = path_join(dir, f.name);
        std::optional<FileDigest> digest;
        struct stat st;
        const bool cacheable = append_only[i] && ::stat(path.c_str(), &st) == 0;
        if (cacheable) {
            auto it = cache.entries.find(f.name);
            if (it != cache.entries.end() && it->second.inode == static_cast<uint64_t>(st.st_ino) &&
                it->second.len <= f.len) {
                const DigestCache::Entry& c = it->second;
                if (c.len == f.len) {
                    digest = FileDigest{f.len, c.crc};
                } else {
                    // Only the bytes appended since the last manifest are read.
                    QV_ASSIGN_OR_RETURN(const FileDigest tail, crc32_range(path, c.len, f.len - c.len));
                    // A short tail read drops the shortcut and falls through to a full read below.
                    if (tail.len == f.len - c.len) {
                        digest = FileDigest{f.len, static_cast<uint32_t>(::crc32_combine64(
                                                       c.crc, tail.crc, static_cast<z_off64_t>(tail.len)))};
                    }
                }
            }
        }
        if (!digest) {
            QV_ASSIGN_OR_RETURN(FileDigest d, crc32_file_region(path, f.len));
            // A file shorter than its live region is InvalidData; bytes past f.len are not
            // covered.
            if (d.len < f.len) {
                return Error::io(ErrorKind::InvalidData, "integrity: " + f.name + " shorter than live region (" +
                                                             std::to_string(d.len) + "/" + std::to_string(f.len) + ")");
            }
            digest = d;
        }
        // The cache now records this inode at the new length, so the next manifest reads only what
        // is appended after it.
        if (cacheable) cache.entries[f.name] = DigestCache::Entry{static_cast<uint64_t>(st.st_ino), f.len, digest->crc};
        p.entries.push_back(ManifestEntry{f.name, *digest});
    }
    // The snapshot is always digested whole, last, with no cache.
    QV_ASSIGN_OR_RETURN(p.snapshot, crc32_whole_file(snapshot_path));
    return p;
}

// Writes the exact inverse of the layout `read_manifest_state` parses: magic, payload length,
// payload CRC, payload.
Status write_manifest_file(const std::string& dir, const ManifestPayload& p, bool dir_sync) {
    std::string payload;
    ByteWriter w(payload);
    w.put_u32(p.format_version);
    w.put_u64(p.snapshot.len);
    w.put_u32(p.snapshot.crc);
    w.put_u64(p.entries.size());
    for (const ManifestEntry& e : p.entries) {
        w.put_str(e.name);
        w.put_u64(e.digest.len);
        w.put_u32(e.digest.crc);
    }
    std::string file(kManifestMagic, 8);
    ByteWriter fw(file);
    fw.put_u32(static_cast<uint32_t>(payload.size()));
    fw.put_u32(crc_of(payload));
    file += payload;

    return replace_file(path_join(dir, kManifestName), file, dir_sync);
}

// Returns the payload it wrote, including the snapshot digest it computed.
Result<ManifestPayload> write_integrity_manifest(const std::string& dir, const std::vector<CoveredFile>& files,
                                                 const std::vector<bool>& append_only, DigestCache& cache,
                                                 bool dir_sync) {
    QV_ASSIGN_OR_RETURN(ManifestPayload p,
                        compute_manifest_payload(dir, files, append_only, cache, path_join(dir, kSnapshotFileName)));
    QV_TRY(write_manifest_file(dir, p, dir_sync));
    return p;
}

// Decodes the current snapshot and rewrites it in the older v3 encoding. The manifest is removed
// because its snapshot digest no longer matches the new bytes, and a fresh one would fail witness
// verification.
Status downgrade_snapshot_to_legacy_v3(const std::string& dir) {
    QV_ASSIGN_OR_RETURN(std::optional<LoadedSnapshot> loaded, read_snapshot_file(path_join(dir, kSnapshotFileName), false));
    if (!loaded) return Error::io(ErrorKind::NotFound, "no snapshot");
    const std::string bytes = encode_snapshot_v3(loaded->data);
    loaded.reset();
    // Whether a witness existed is taken before the rewrite, so one is recreated only where there
    // was one.
    QV_ASSIGN_OR_RETURN(const bool witnessed, path_exists(path_join(dir, kWitnessName)));
    // Replaced whole by rename, so a crash leaves the old layout or the new one, never half.
    QV_TRY(atomic_sidecar(dir, kSnapshotFileName, bytes));
    remove_manifest(dir);
    // A witness of the old bytes would refuse the next open of a store that is perfectly fine.
    if (witnessed) QV_TRY(write_snapshot_witness(dir, std::nullopt));
    return Status::ok();
}

// Closes the descriptor on a detached thread so the caller does not wait for close; errors from
// that close are not seen.
void close_in_background(UniqueFd fd) {
    if (!fd.valid()) return;
    const int raw = fd.release();
    try {
        std::thread([raw] { ::close(raw); }).detach();
    } catch (...) {
        ::close(raw);  // no thread to be had: pay for it here
    }
}

Result<std::optional<FileSignature>> file_signature(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<FileSignature>();
        return Error::os(errno);
    }
    // Times are kept in nanoseconds as 128-bit values, since seconds times 1e9 can exceed 64 bits.
    const auto ns = [](const struct timespec& t) { return static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return std::optional<FileSignature>(FileSignature{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                                      static_cast<uint64_t>(st.st_size), ns(st.st_mtim),
                                                      ns(st.st_ctim)});
}

// Parses .version as a signed decimal after trimming whitespace, with at most one sign. A missing
// or empty file, any other character, or a value outside the 128-bit range gives 0.
Result<__int128> read_version_counter(const std::string& dir) {
    QV_ASSIGN_OR_RETURN(std::optional<std::string> text, read_small_file(path_join(dir, ".version")));
    if (!text) return __int128{0};
    std::string_view v(*text);
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!v.empty() && space(v.front())) v.remove_prefix(1);
    while (!v.empty() && space(v.back())) v.remove_suffix(1);
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    if (v.empty()) return __int128{0};
    // Accumulated negatively so that the most negative value fits too.
    constexpr __int128 kMin = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
    __int128 acc = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return __int128{0};
        const int d = c - '0';
        // acc * 10 - d stays at or above kMin exactly when acc >= (kMin + d) / 10 (division
        // truncates toward zero), so the test comes before any overflow.
        if (acc < (kMin + d) / 10) return __int128{0};  // out of range: not such an integer
        acc = acc * 10 - d;
    }
    if (negative) return acc;
    // +2^127 has no positive counterpart, so it counts as out of range; e.g. "12" accumulates -12
    // and returns 12.
    if (acc == kMin) return __int128{0};
    return -acc;
}

// Records, for the data files, the snapshot and the pending marker, whether each exists and its
// inode, and for the snapshot its mtime too; two signatures differ when any file is replaced,
// created, removed or the snapshot rewritten.
StorageGenerationSig storage_generation_sig(const std::string& dir) {
    static const char* const kNames[] = {"docs.bin",         "ids.bin",          "ids_offsets.bin", "titles.bin",
                                         "titles_offsets.bin", "metadata.bin",   "meta_offsets.bin", kSnapshotFileName,
                                         kPendingName};
    StorageGenerationSig sig;
    for (const char* name : kNames) {
        GenerationEntry e;
        struct stat st;
        if (::stat(path_join(dir, name).c_str(), &st) == 0) {
            e.present = true;
            e.inode = static_cast<uint64_t>(st.st_ino);
            if (std::strcmp(name, kSnapshotFileName) == 0) {
                e.mtime = std::pair<int64_t, int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
            }
        } else if (std::strcmp(name, kPendingName) == 0 && errno != ENOENT) {
            e.present = true;  // cannot tell: count it as a publication in progress
        }
        sig.push_back(e);
    }
    return sig;
}

// ---------------------------------------------------------------------------------------------
// Staleness guard

namespace {

// The checkpoint witness each open handle last loaded, keyed by the handle's address.
struct WitnessMap {
    std::mutex mu;
    absl::flat_hash_map<const void*, CheckpointWitness> entries;
};

WitnessMap& witness_map() {
    static WitnessMap* m = new WitnessMap();  // never destroyed: handles may outlive statics
    return *m;
}

}  // namespace

// A missing snapshot returns the default witness; otherwise it records presence, length, mtime and
// inode.
CheckpointWitness checkpoint_witness(const std::string& dir) {
    CheckpointWitness w;
    struct stat st;
    if (::stat(path_join(dir, kSnapshotFileName).c_str(), &st) != 0) return w;
    w.present = true;
    w.len = static_cast<uint64_t>(st.st_size);
    w.mtime = std::pair<int64_t, int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    w.inode = static_cast<uint64_t>(st.st_ino);
    return w;
}

void store_checkpoint_witness(const void* handle_key, const CheckpointWitness& w) {
    WitnessMap& m = witness_map();
    std::lock_guard<std::mutex> g(m.mu);
    m.entries[handle_key] = w;
}

void forget_checkpoint_witness(const void* handle_key) {
    WitnessMap& m = witness_map();
    std::lock_guard<std::mutex> g(m.mu);
    m.entries.erase(handle_key);
}

// A handle may checkpoint only while snapshot.bin still matches the witness it stored. A handle
// with none stored passes only while no snapshot exists; e.g. when another process has since
// written snapshot.bin, `now.present` is true and the checkpoint is refused.
Status ensure_not_stale_for_checkpoint(const void* handle_key, const std::string& dir) {
    std::optional<CheckpointWitness> known;
    {
        WitnessMap& m = witness_map();
        std::lock_guard<std::mutex> g(m.mu);
        // The stored witness is copied out, so stat runs without holding the lock.
        if (auto it = m.entries.find(handle_key); it != m.entries.end()) known = it->second;
    }
    const CheckpointWitness now = checkpoint_witness(dir);
    const bool current = known ? *known == now : !now.present;
    if (current) return Status::ok();
    return Error::io(ErrorKind::Other,
                     "Quelvarn: refusing to checkpoint \u2014 this handle is stale: another process checkpointed or "
                     "vacuumed this collection after this handle last loaded it, so its in-memory index does not "
                     "describe the committed store and checkpointing it would discard that peer's records. Reopen "
                     "the handle and retry, or use QuelvarnEngine (which reloads under its collection lock).");
}

}  // namespace quelvarn
