// The buffered writer of wal.bin and the three things a handle does to its log: append a
// record, roll the file back to an earlier end after a failed write, and empty it after a
// checkpoint.
//
// Records go through a large in-memory buffer so an append costs no system call; when they
// become durable is the sync policy's decision (wal_flusher.h). The buffer keeps what it
// could not hand to the file, so a rollback can tell acknowledged bytes that never reached
// the disk from the bytes of the write that failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/wal/wal_record.h"

namespace quelvarn {

struct WalFlushTarget;

inline constexpr const char* kWalFileName = "wal.bin";
inline constexpr size_t kDefaultWalBufferBytes = 4194304;

class WalWriter {
public:
    // A writer without a file; only useful as a placeholder before open.
    WalWriter() = default;
    WalWriter(UniqueFd fd, size_t capacity);
    WalWriter(WalWriter&&) noexcept = default;
    WalWriter& operator=(WalWriter&&) noexcept = default;

    int fd() const { return fd_.get(); }
    size_t capacity() const { return capacity_; }
    // Bytes accepted but not yet handed to the file.
    std::string_view buffered() const { return buf_; }
    // Set while bytes are being handed to the file; stays set when such a hand-over was
    // abandoned midway, after which the buffer's content can no longer be trusted.
    bool poisoned() const { return poisoned_; }

    // Appends `bytes`. What does not fit into the free buffer space first flushes the
    // buffer; a chunk at least as large as the buffer then goes straight to the file.
    Status write_all(std::string_view bytes);
    // Appends `n` bytes that `fill(std::string&)` appends to the string it is given: to the
    // buffer itself when they fit (nothing is built first), else to a string of their own
    // written as write_all writes it.
    template <class Fill>
    Status append_built(size_t n, Fill&& fill) {
        if (n > capacity_ - buf_.size()) QV_TRY(flush_buffer());
        if (n < capacity_ && n <= capacity_ - buf_.size()) {
            const size_t before = buf_.size();
            try {
                fill(buf_);
            } catch (...) {
                buf_.resize(before);  // never half a record in the buffer
                throw;
            }
            return Status::ok();
        }
        std::string own;
        own.reserve(n);
        fill(own);
        return write_all(own);
    }
    // Hands every buffered byte to the file, retrying interrupted writes. Bytes written
    // before a failure leave the buffer, the rest stay at its front.
    Status flush_buffer();
    // flush_buffer, then fdatasync (retried while interrupted): the log is durable.
    Status sync_data();
    // On-disk length (fstat) plus buffered bytes, saturating: where the next record starts.
    Result<uint64_t> logical_end() const;

    // Forgets buffered bytes without writing them. Only for a forked child: the bytes belong
    // to the parent, which writes them itself; written again by the child they would
    // duplicate records and could bring back a document the parent deletes afterwards.
    void discard_inherited_buffer() {
        buf_.clear();
        poisoned_ = false;
    }

    // Pieces of a writer being replaced, for rollback.
    struct Parts {
        UniqueFd fd;
        std::string unflushed;
        bool poisoned = false;
    };
    Parts into_parts() &&;

private:
    UniqueFd fd_;
    std::string buf_;
    size_t capacity_ = 0;
    bool poisoned_ = false;
};

// The handle's `wal` member: the writer and the lock every append, rollback, reset, sync
// and flush takes exclusively.
struct WalCell {
    std::shared_mutex lock;
    WalWriter writer;
};

// The handle's `last_wal_sync` member: when the log was last made durable (monotonic).
// Lock order: a WalCell's lock before this one.
struct SyncClock {
    std::shared_mutex lock;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

// Opens (creating it when missing) <dir>/wal.bin for appending.
Result<WalWriter> open_wal_writer(const std::string& store_dir, size_t capacity);
// For a read-only handle: opens <dir>/wal.bin read-only, never creating it, and falls back
// to docs.bin so the writer slot always holds a descriptor. Nothing is ever written through it.
Result<WalWriter> open_readonly_wal_writer(const std::string& store_dir, size_t capacity);

// Appends one record for `entry` and returns its size (N + 12). An encoding failure is an
// InvalidData error and appends nothing. Caller holds the WalCell lock.
Result<uint64_t> write_wal_record(WalWriter& writer, const WalEntryRef& entry);
Result<uint64_t> write_wal_record(WalWriter& writer, const WalEntry& entry);

// Restores the log to end at byte `target`, the logical end captured before a failed write,
// keeping earlier acknowledged bytes that were still buffered. The caller holds the
// WalCell lock and passes the writer inside it. `flush_target` is the handle's background
// sync target, or null when it has none.
Status rollback_wal_to(WalWriter& writer, uint64_t target, SyncClock& last_wal_sync, WalFlushTarget* flush_target);

// Empties <store_dir>/wal.bin durably after a checkpoint or vacuum commit made its records
// redundant; fsyncs the directory too when `dir_sync`. Takes the WalCell lock itself.
Status reset_wal_file_with_dir_sync(WalCell& wal, const std::string& store_dir, SyncClock& last_wal_sync,
                                    WalFlushTarget* flush_target, bool dir_sync);

}  // namespace quelvarn
