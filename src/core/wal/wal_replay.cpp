// Reading wal.bin back at open: v2 records and headerless legacy records in any mix, the
// torn-tail versus damage classification, and the application of each entry.
#include "core/wal/wal_replay.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include "core/util/bytes.h"
#include "core/util/env.h"
#include "core/util/fs.h"

namespace quelvarn {

namespace {

// Byte ceiling on wal.bin used when env::MAX_WAL_BYTES is unset; replay refuses a longer log
// before reading any record of it.
constexpr uint64_t kDefaultMaxWalBytes = 17179869184ULL;

// Sequential reads of the log through a sliding buffer, never past the length measured at the
// start. Plain reads (not a mapping) so that a peer truncating the file under a read-only
// reader shows up as a short read, not as a fault.
class WalStream {
public:
    // `len` is the length the caller measured once; window never reads past it, so bytes a peer
    // appends during replay are not seen.
    WalStream(int fd, uint64_t len) : fd_(fd), len_(len) {}

    // Makes [pos, pos + n) available and returns it; fails on a read error or a short file.
    Result<std::string_view> window(uint64_t pos, uint64_t n) {
        // When [pos, pos + n) already lies inside the buffer no read happens and the view is cut
        // from it directly.
        if (pos < start_ || pos + n > start_ + buf_.size()) {
            // A jump backwards, or past the end of what is buffered, drops the whole buffer;
            // otherwise the unread tail is kept and only the missing bytes are read.
            if (pos < start_ || pos > start_ + buf_.size()) {
                buf_.clear();
                start_ = pos;
            } else {
                // Example: start_ = 0 with 8192 bytes buffered and window(8000, 400): the first
                // 8000 bytes go, 192 remain, start_ becomes 8000 and the loop reads the next 8000
                // bytes to reach kChunk.
                buf_.erase(0, pos - start_);  // keep the part still ahead of us
                start_ = pos;
            }
            // At least kChunk bytes per refill, so a run of small headers and payloads costs one
            // pread per chunk; avail is zero once start_ reaches len_.
            const uint64_t want = std::max<uint64_t>(n, kChunk);
            const uint64_t avail = len_ - std::min(len_, start_);
            const uint64_t target = std::min(want, avail);
            // pread may return fewer bytes than asked, so it loops; the buffer is grown first so
            // pread writes straight into it, then cut back to what actually arrived.
            while (buf_.size() < target) {
                const size_t old = buf_.size();
                buf_.resize(target);
                const ssize_t got = ::pread(fd_, buf_.data() + old, target - old, static_cast<off_t>(start_ + old));
                if (got < 0 && errno == EINTR) {
                    buf_.resize(old);
                    continue;
                }
                if (got < 0) {
                    buf_.resize(old);
                    return Error::os(errno);
                }
                buf_.resize(old + static_cast<size_t>(got));
                // A zero-byte read means the file now ends before len_; the loop stops and the
                // size check below reports it.
                if (got == 0) break;
            }
            // Reported as UnexpectedEof, not an OS error: the replay loop treats that kind as a
            // possibly torn tail rather than a read failure.
            if (buf_.size() < n) return Error::io(ErrorKind::UnexpectedEof, "unexpected end of wal.bin");
        }
        // The view points into buf_ and is invalidated by the next window call, so callers decode
        // or copy it before asking for more bytes.
        return std::string_view(buf_).substr(pos - start_, n);
    }

private:
    static constexpr uint64_t kChunk = 8192;
    int fd_;
    uint64_t len_;
    uint64_t start_ = 0;
    std::string buf_;
};

// memcpy reads the four header bytes without needing them to be aligned.
uint32_t load_u32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A read error is not evidence of a torn append: the bytes may be fine on a retry, so the
// open fails and the log is left exactly as it is.
Error read_failure(const Error& e) {
    // Keeps the original error kind and only prefixes the message.
    return Error::io(e.kind(), "failed to read wal.bin: " + e.message());
}

// Why the scan stopped. possibly_torn is true for failures a crash in mid-append could leave
// (short header, length past the end, legacy bytes that never decode) and false when a complete
// record failed its CRC or its decode.
struct RecordFailure {
    std::string message;
    bool possibly_torn;
};

// Builds the refusal text shown when a complete record fails: the byte position, the reason and
// the QUELVARN_ALLOW_WAL_SKIP override.
std::string corrupt_message(uint64_t pos, const std::string& why) {
    const std::string gap(30, ' ');
    return "Quelvarn wal.bin is corrupt at byte " + std::to_string(pos) + " (" + why +
           "). This is a complete record that" + gap +
           "failed verification, not an interrupted append, so records after it cannot be" + gap +
           "recovered either. The WAL has NOT been modified. Set QUELVARN_ALLOW_WAL_SKIP=1" + gap +
           "to open with everything from that byte on DISCARDED.";
}

}  // namespace

namespace {

// pread of exactly `n` bytes unless the file ends first; -1 on a read error.
ssize_t pread_full(int fd, char* out, size_t n, uint64_t at) {
    // The count returned is below n only when the file ended first, which callers detect by
    // comparing it with what they asked for.
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// CRC-32 of [at, at + n) read in pieces, so a huge claimed payload never needs its size in
// memory; nullopt on a read error or a short file.
std::optional<uint32_t> crc_of_range(int fd, uint64_t at, uint64_t n) {
    // The buffer is at most 1 << 20 bytes; a claimed 3 MiB payload is checksummed in three steps,
    // and n = 0 returns the CRC of no bytes.
    std::string buf(std::min<uint64_t>(n, 1 << 20), '\0');
    uLong crc = crc32(0L, Z_NULL, 0);
    while (n > 0) {
        const size_t step = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
        if (pread_full(fd, buf.data(), step, at) != static_cast<ssize_t>(step)) return std::nullopt;
        // step never exceeds 1 << 20, so it fits zlib's uInt.
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(step));
        at += step;
        n -= step;
    }
    return static_cast<uint32_t>(crc);
}

}  // namespace

// Asked after a possibly torn failure at `from - 1`: true when some later offset holds a header
// whose length fits the file and whose CRC verifies, which turns the failure into damage inside
// the log. Every byte offset is tried as a candidate start.
bool intact_record_at_or_after(const std::string& wal_path, uint64_t from, uint64_t file_len) {
    if (from >= file_len) return false;
    UniqueFd fd(::open(wal_path.c_str(), O_RDONLY | O_CLOEXEC));
    // When the rest of the log cannot be read we cannot rule out acknowledged records after
    // the failure; answering "yes" makes the caller refuse rather than truncate them.
    if (!fd.valid()) return true;
    // Scan in windows that overlap by a header's length, so no candidate header is split.
    constexpr uint64_t kWindow = 1 << 20;
    std::string buf;
    // Each window reads kWindow + 11 bytes but tests only starts below kWindow, so a header
    // beginning near a window's end is still read whole; the next window begins exactly where
    // testing stopped.
    for (uint64_t start = from; start + kWalRecordHeaderBytes <= file_len; start += kWindow) {
        const uint64_t want = std::min<uint64_t>(kWindow + kWalRecordHeaderBytes - 1, file_len - start);
        buf.resize(want);
        const ssize_t got = pread_full(fd.get(), buf.data(), want, start);
        if (got < 0) return true;
        const std::string_view b(buf.data(), static_cast<size_t>(got));
        for (size_t i = 0; i < kWindow && i + kWalRecordHeaderBytes <= b.size(); ++i) {
            if (b.compare(i, 4, kWalRecordMagic) != 0) continue;
            const uint64_t at = start + i;
            const uint64_t n = load_u32(b.data() + i + 4);
            // A length running past the end cannot be a complete record, so the match is taken as
            // stray bytes that happen to equal the magic.
            if (at + kWalRecordHeaderBytes + n > file_len) continue;
            const auto crc = crc_of_range(fd.get(), at + kWalRecordHeaderBytes, n);
            // A read error while checking counts as an intact record, by the same rule as a failed
            // open above.
            if (!crc) return true;
            if (*crc == load_u32(b.data() + i + 8)) return true;
        }
        // Fewer bytes than asked means the file is now shorter than file_len; later windows would
        // find nothing.
        if (static_cast<uint64_t>(got) < want) break;  // the file shrank under us
    }
    return false;
}

// Applies one entry to the in-memory index. A delete never fails here; an add is inserted
// unvalidated, reusing `tallied` when given. A failed add is an InvalidData error that leaves the
// log untouched, unless allow_skip is set, in which case it is reported on stderr and dropped.
Status apply_wal_entry(CoreIndex& core, const WalEntry& entry, uint64_t offset, bool allow_skip,
                       const TalliedDoc* tallied) {
    if (const auto* del = std::get_if<WalDelete>(&entry)) {
        core.delete_in_mem(del->id);
        return Status::ok();
    }
    const auto& add = std::get<WalAdd>(entry);
    SkipFields skip;
    // A null pointer for an absent skip_index keeps "no fields named" apart from "an empty list of
    // fields".
    if (add.skip_index) skip.insert(add.skip_index->begin(), add.skip_index->end());
    const std::optional<std::string_view> title =
        add.title ? std::optional<std::string_view>(*add.title) : std::nullopt;
    Status st = core.insert_in_mem_inner(add.id, add.content, title, add.metadata,
                                         add.skip_index ? &skip : nullptr, /*validate=*/false, tallied);
    if (st.is_ok()) return st;
    if (!allow_skip) {
        const std::string gap(42, ' ');
        return Error::io(ErrorKind::InvalidData,
                         "Quelvarn wal.bin record at byte " + std::to_string(offset) +
                             " is committed but could not be applied (" + st.error().message() + ")." + gap +
                             "The WAL has NOT been modified. Fix the cause (for example a lowered" + gap +
                             "QUELVARN_MAX_* limit), or set QUELVARN_ALLOW_WAL_SKIP=1 to open while" + gap +
                             "DISCARDING that acknowledged write.");
    }
    std::fprintf(stderr,
                 "Warning: Quelvarn wal.bin record at byte %llu could not be applied (%s); skipping it because "
                 "QUELVARN_ALLOW_WAL_SKIP is set. THIS DISCARDS AN ACKNOWLEDGED WRITE.\n",
                 static_cast<unsigned long long>(offset), st.error().message().c_str());
    // Flushed at once so the warning is written even if the open fails later.
    std::fflush(stderr);
    return Status::ok();
}

namespace {
// Records decoded ahead of being applied: at most this many, and this many bytes of them.
constexpr size_t kReplayBatch = 2048;
// Together with kReplayBatch this bounds how many decoded records a writable replay holds before
// applying them.
constexpr uint64_t kReplayBatchBytes = uint64_t{8} << 20;
}  // namespace

// Matches the Interrupted errors whose text says "during replay", raised when a read-only view
// went stale while it was being assembled.
bool is_wal_stale_view(const Error& e) {
    return e.kind() == ErrorKind::Interrupted && e.message().find("during replay") != std::string::npos;
}

// A read-only view is stale when the generation signature differs from the one taken before
// reading, when the signature's last entry has `present` set, or when the vacuum journal exists;
// each case is an Interrupted error.
Status validate_replay_generation(const std::string& store_dir, const StorageGenerationSig& expected) {
    const StorageGenerationSig now = storage_generation_sig(store_dir);
    QV_ASSIGN_OR_RETURN(const bool vacuum_journal, path_exists(path_join(store_dir, kVacuumJournalName)));
    const bool publishing = !now.empty() && now.back().present;
    if (now != expected || publishing || vacuum_journal) {
        return Error::io(ErrorKind::Interrupted,
                         "wal.bin changed checkpoint/vacuum generation during replay; retry with a fresh reader");
    }
    return Status::ok();
}

// Keeps the adds among the v2 records of a block read ahead from file offset `from`, each
// tokenized here. Parsing stops at the first legacy, torn, damaged or undecodable record, since
// replay then decides by itself; offsets only increase, which match relies on.
PrefetchedAdds PrefetchedAdds::parse(std::string_view bytes, uint64_t from) {
    PrefetchedAdds out;
    size_t at = 0;
    while (bytes.size() - at >= kWalRecordHeaderBytes) {
        const std::string_view header = bytes.substr(at, kWalRecordHeaderBytes);
        if (header.substr(0, 4) != kWalRecordMagic) break;
        const uint64_t n = load_u32(header.data() + 4);
        // Written as a subtraction so `at` plus n is never computed.
        if (n > bytes.size() - at - kWalRecordHeaderBytes) break;  // still being written
        const std::string_view payload = bytes.substr(at + kWalRecordHeaderBytes, n);
        if (wal_crc32(payload) != load_u32(header.data() + 8)) break;
        auto decoded = decode_wal_payload(payload);
        if (!decoded.is_ok()) break;
        if (const auto* add = std::get_if<WalAdd>(&decoded.value())) {
            // The payload is copied so match can demand byte-for-byte equality with what replay
            // later reads at that offset.
            Record& r = out.records_.emplace_back(Record{from + at, std::string(payload), {}});
            r.doc.tally(add->content, add->title ? std::optional<std::string_view>(*add->title) : std::nullopt,
                        add->metadata);
        }
        at += kWalRecordHeaderBytes + n;
    }
    return out;
}

// Any open or read failure yields an empty set, which only means replay tokenizes every add
// itself.
PrefetchedAdds PrefetchedAdds::read(const std::string& store_dir, uint64_t from, uint64_t to) {
    if (to <= from) return {};
    UniqueFd fd(::open(path_join(store_dir, "wal.bin").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {};
    std::string bytes(to - from, '\0');
    const ssize_t got = pread_full(fd.get(), bytes.data(), bytes.size(), from);
    if (got < 0) return {};
    bytes.resize(static_cast<size_t>(got));
    return parse(bytes, from);
}

// Binary search over the offset-sorted records; returns a tally only when both the offset and the
// exact payload bytes agree.
const TalliedDoc* PrefetchedAdds::match(uint64_t offset, std::string_view payload) const {
    const auto it = std::lower_bound(records_.begin(), records_.end(), offset,
                                     [](const Record& r, uint64_t o) { return r.offset < o; });
    if (it == records_.end() || it->offset != offset || it->payload != payload) return nullptr;
    return &it->doc;
}

// Replays wal.bin from byte `start` into core and returns the offset just past the last record
// taken. A writable replay applies records in batches and may truncate a torn or skipped tail; a
// read-only one never changes the file and applies nothing until it has confirmed the log did not
// shrink and the generation did not change.
Result<uint64_t> replay_wal(const std::string& store_dir, CoreIndex& core, bool writable,
                            const std::function<void(CoreIndex&)>& after_entry, uint64_t start,
                            const StorageGenerationSig* expected, const PrefetchedAdds* prefetched) {
    const std::string path = path_join(store_dir, "wal.bin");
    std::optional<StorageGenerationSig> taken;
    // Taken before the log is read, so the final check compares against the state replay started
    // from.
    if (!writable && expected == nullptr) expected = &taken.emplace(storage_generation_sig(store_dir));
    const auto same_generation = [&]() -> Status {
        return writable ? Status::ok() : validate_replay_generation(store_dir, *expected);
    };
    const auto shrank = [] {
        return Error::io(ErrorKind::Interrupted, "wal.bin shrank during replay; reopen this reader");
    };
    struct stat st;
    // A missing log means nothing to replay; for a read-only reader resuming at a nonzero start it
    // means the log vanished since the last look.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return Error::os(errno);
        QV_TRY(same_generation());
        if (!writable && start != 0) {
            return Error::io(ErrorKind::Interrupted, "wal.bin disappeared during replay; reopen this reader");
        }
        return start;
    }
    UniqueFd fd(::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    if (!fd.valid()) return Error::os(errno);
    if (::fstat(fd.get(), &st) != 0) return Error::os(errno);
    const uint64_t len = static_cast<uint64_t>(st.st_size);
    const uint64_t limit = env_u64(env::MAX_WAL_BYTES, kDefaultMaxWalBytes);
    if (len > limit) {
        return Error::io(ErrorKind::InvalidData, "wal.bin exceeds sane limit: " + std::to_string(len) + " bytes > " +
                                                     std::to_string(limit) + " bytes");
    }
    // Nothing past `start`. For a read-only reader a log now shorter than `start` shrank, reported
    // only after the generation check so that a generation change is named first.
    if (start != 0 && start >= len) {
        if (writable) return start;
        QV_TRY(same_generation());
        if (len < start) return shrank();
        return start;
    }
    const bool allow_skip = env_bool(env::ALLOW_WAL_SKIP, false);

    WalStream stream(fd.get(), len);
    uint64_t pos = start;
    std::optional<RecordFailure> failure;
    // Records are decoded some thousand ahead and then applied in order, their texts tokenized
    // ahead on a helper thread while the ones before are inserted.
    struct Decoded {
        WalEntry entry;
        uint64_t offset;
        const TalliedDoc* prefetched = nullptr;
    };
    std::vector<Decoded> pending;
    uint64_t pending_bytes = 0;
    // TallyAhead is asked, per index, for the texts to tokenize ahead; deletes and prefetched adds
    // return nullopt. Entries are then applied in file order, after_entry runs after each, and the
    // first failing entry ends the batch with its error.
    const auto apply_pending = [&]() -> Status {
        TallyAhead tallied(pending.size(), [&](size_t k) -> std::optional<TallyAhead::Texts> {
            const auto* add = std::get_if<WalAdd>(&pending[k].entry);
            if (add == nullptr || pending[k].prefetched != nullptr) return std::nullopt;
            return TallyAhead::Texts{add->content,
                                     add->title ? std::optional<std::string_view>(*add->title) : std::nullopt,
                                     add->metadata};
        });
        for (size_t k = 0; k < pending.size(); ++k) {
            const TalliedDoc* t = tallied.at(k);
            if (pending[k].prefetched != nullptr) t = pending[k].prefetched;
            QV_TRY(apply_wal_entry(core, pending[k].entry, pending[k].offset, allow_skip, t));
            if (after_entry) after_entry(core);
        }
        pending.clear();
        pending_bytes = 0;
        return Status::ok();
    };
    while (pos < len) {
        const uint64_t remaining = len - pos;
        std::optional<WalEntry> entry;
        const TalliedDoc* pre = nullptr;
        uint64_t next = pos;
        bool is_v2 = false;
        // Fewer than four bytes cannot hold the magic, so they go to the legacy decoder and fail
        // there as torn.
        if (remaining >= 4) {
            auto magic = stream.window(pos, 4);
            if (!magic.is_ok()) return read_failure(magic.error());
            is_v2 = magic.value() == kWalRecordMagic;
        }
        if (is_v2) {
            if (remaining < kWalRecordHeaderBytes) {
                failure = RecordFailure{"truncated v2 WAL record header", true};
                break;
            }
            auto header = stream.window(pos, kWalRecordHeaderBytes);
            if (!header.is_ok()) {
                if (header.error().kind() != ErrorKind::UnexpectedEof) return read_failure(header.error());
                failure = RecordFailure{"failed to read v2 WAL header: " + header.error().message(), true};
                break;
            }
            const uint64_t n = load_u32(header.value().data() + 4);
            const uint32_t crc = load_u32(header.value().data() + 8);
            // Example: 100 bytes remain and the header claims n = 200, more than the 88 after the
            // header, so the record may be a cut-short append.
            if (n > remaining - kWalRecordHeaderBytes) {
                failure = RecordFailure{"v2 WAL record length " + std::to_string(n) + " exceeds " +
                                            std::to_string(remaining - kWalRecordHeaderBytes) + " remaining bytes",
                                        true};
                break;
            }
            auto payload = stream.window(pos + kWalRecordHeaderBytes, n);
            if (!payload.is_ok()) {
                if (payload.error().kind() != ErrorKind::UnexpectedEof) return read_failure(payload.error());
                failure = RecordFailure{"failed to read v2 WAL payload: " + payload.error().message(), true};
                break;
            }
            // A complete record whose CRC differs cannot come from an interrupted append, hence
            // possibly_torn is false.
            if (wal_crc32(payload.value()) != crc) {
                failure = RecordFailure{"v2 WAL record CRC mismatch (silent corruption)", false};
                break;
            }
            auto decoded = decode_wal_payload(payload.value());
            if (!decoded.is_ok()) {
                failure = RecordFailure{"v2 WAL record failed to decode: " + decoded.error().message(), false};
                break;
            }
            entry = decoded.take_value();
            next = pos + kWalRecordHeaderBytes + n;
            // The prefetched tally is used only when this exact payload sat at this exact offset
            // during the read-ahead.
            if (prefetched != nullptr) pre = prefetched->match(pos, payload.value());
        } else {
            // A headerless record from before records carried a checksum: its length is only
            // known by decoding it, so widen the window until it decodes or the file ends.
            uint64_t span = std::min<uint64_t>(remaining, 65536);
            for (;;) {
                auto bytes = stream.window(pos, span);
                if (!bytes.is_ok()) {
                    if (bytes.error().kind() != ErrorKind::UnexpectedEof) return read_failure(bytes.error());
                    failure = RecordFailure{bytes.error().message(), true};
                    break;
                }
                ByteReader in(bytes.value());
                auto decoded = decode_wal_entry(in);
                if (decoded.is_ok()) {
                    // Zero-filled space (a file extended but never written before a crash)
                    // decodes as an add of an empty document; no writer ever logged that as
                    // all zero bytes, since absent metadata is stored as "{}".
                    const std::string_view raw = bytes.value().substr(0, in.position());
                    if (raw.find_first_not_of('\0') == std::string_view::npos) {
                        failure = RecordFailure{"zero-filled bytes where a record should start", true};
                        break;
                    }
                    entry = decoded.take_value();
                    // position() is how many bytes the entry consumed, so the next record starts
                    // there.
                    next = pos + in.position();
                    break;
                }
                if (span == remaining) {
                    failure = RecordFailure{decoded.error().message(), true};
                    break;
                }
                span = std::min(remaining, span * 4);
            }
            if (failure) break;
        }
        pending.push_back(Decoded{std::move(*entry), pos, pre});
        pending_bytes += next - pos;
        pos = next;
        // A read-only replay applies nothing before the generation is confirmed at the end.
        if (writable && (pending.size() == kReplayBatch || pending_bytes >= kReplayBatchBytes)) {
            QV_TRY(apply_pending());
        }
    }
    // Read-only: the records collected belong to the generation the reader opened only if
    // the log did not shrink (a checkpoint empties it) and nothing was published meanwhile.
    const auto finish_read_only = [&]() -> Result<uint64_t> {
        struct stat now;
        // A failed stat is not taken as shrinking; the generation check that follows still runs.
        if (::stat(path.c_str(), &now) == 0 && static_cast<uint64_t>(now.st_size) < len) {
            return Error::io(ErrorKind::Interrupted, "wal.bin shrank from " + std::to_string(len) + " to " +
                                                         std::to_string(now.st_size) +
                                                         " bytes during replay: a peer checkpointed while this "
                                                         "read-only view was being assembled");
        }
        QV_TRY(same_generation());
        std::vector<Decoded> all = std::move(pending);
        pending.clear();
        // The collected entries are applied in chunks of kReplayBatch, so each TallyAhead works on
        // a bounded slice.
        for (size_t from = 0; from < all.size(); from += kReplayBatch) {
            const size_t to = std::min(all.size(), from + kReplayBatch);
            pending.assign(std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(from)),
                           std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(to)));
            QV_TRY(apply_pending());
        }
        // pos is the first byte not taken: len after a clean scan, the failure's offset otherwise.
        return pos;
    };
    // Records before a failure reach core before the failure is judged, so a truncated open keeps
    // them.
    if (writable) QV_TRY(apply_pending());
    if (!failure) {
        if (!writable) return finish_read_only();
        return pos;
    }

    std::string message = failure->message;
    bool complete = !failure->possibly_torn;
    // Starting at pos + 1 keeps the failing record itself from counting as the intact one that
    // follows.
    if (failure->possibly_torn && intact_record_at_or_after(path, pos + 1, len)) {
        message += " \xE2\x80\x94 and an intact record follows it, so this is damage inside the log rather than an "
                   "interrupted append";
        complete = true;
    }
    if (complete && !allow_skip) {
        QV_TRY(same_generation());  // damage seen in another generation's log is no damage
        return Error::io(ErrorKind::InvalidData, corrupt_message(pos, message));
    }
    // A read-only reader keeps the records before pos and leaves the rest of the file alone.
    if (!writable) return finish_read_only();

    if (pos < len && writable) {
        // Reached only when the tail is torn, or damaged with allow_skip set: everything from pos
        // on is cut off.
        std::fprintf(stderr,
                     "Warning: Quelvarn wal.bin is corrupt or truncated near byte %llu (%s). Truncating to the last "
                     "valid entry.\n",
                     static_cast<unsigned long long>(pos), message.c_str());
        std::fflush(stderr);
        while (::ftruncate(fd.get(), static_cast<off_t>(pos)) != 0) {
            if (errno != EINTR) return Error::os(errno);
        }
        // The file and its directory are synced so the shorter length is durable before any new
        // append lands after it.
        QV_TRY(fsync_fd(fd.get()));
        QV_TRY(sync_parent_dir(path));
    }
    return pos;
}

}  // namespace quelvarn
