// Cross-process locking of a store directory, and the guards every handle method holds.
//
// Processes that share a store coordinate through `flock` on `.proc_lock`: reads hold it
// shared, writes exclusive, the open sequence exclusive while it recovers. Inside one process
// a local reader-writer lock is taken first, so that threads of one handle exclude each other
// the same way without spending the file lock's timeout on each other. Byte 0 of the same
// file, mapped shared by every writable handle, is the interrupted-checkpoint flag.
//
// `flock` belongs to the open file description, not to the process: two guards sharing one
// descriptor would share one lock, and unlocking either would unlock both. So every held
// guard owns a descriptor of its own, and released descriptors go back to a pool instead of
// being closed, keeping an uncontended acquisition down to a single `flock` call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/store/settings.h"
#include "core/util/error.h"
#include "core/util/poison.h"

namespace quelvarn {

// "5s", "1.5s", "250ms", "12µs", "800ns": the largest unit that keeps an integer part, with
// only the fraction digits that are not zero. Used in lock timeout messages.
std::string format_short_duration(std::chrono::nanoseconds d);

// The in-process reader-writer lock of a handle.
//
// Phase-fair rather than the platform's reader-preferring rwlock: a waiting writer stops new
// readers from entering, and the readers that queued behind a writer all enter together when
// it leaves, before the next writer. With a steady stream of overlapping searches a writer
// still gets in once the searches already running finish, and a steady stream of writes
// cannot lock readers out either. The cost: a thread must never take a second guard of the
// same handle while holding one, since a writer queued in between would wait for it forever.
class LocalRwLock {
public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();
    bool try_lock();
    bool try_lock_shared();

    // For diagnostics and tests.
    size_t waiting_writers() const;
    size_t waiting_readers() const;

private:
    mutable std::mutex mu_;
    std::condition_variable readers_cv_;
    std::condition_variable writers_cv_;
    size_t readers_ = 0;
    bool writer_ = false;
    size_t writers_waiting_ = 0;
    size_t readers_waiting_ = 0;
    // Readers let in by the last writer's release that have not entered yet; writers wait
    // for them so that a queued reader is never overtaken by the next writer.
    size_t admitted_ = 0;
    // Bumped at every writer release; a waiting reader that sees it move was admitted.
    uint64_t phase_ = 0;
};

// Open descriptors on the lock target, reused by later acquisitions (defined privately).
class DescriptorPool;

// Incremented in every child created by fork(); lets lock state notice it was inherited.
uint64_t current_fork_generation();

class ProcessGuard;

// The cross-process lock state of one handle, shared by the handle and its guards.
class ProcessFileLock {
public:
    // Opens `.proc_lock` in `dir` as the open sequence needs it. Writable: opened read-write,
    // created (0666) when missing, grown to one byte when empty, byte 0 mapped shared as the
    // flag. Read-only: opened for reading, falling back to `docs.bin` when that fails; nothing
    // mapped and nothing created. The descriptor seeds the pool. A timeout of 0 counts as
    // 1 ms; the retry pause comes from QUELVARN_PROC_LOCK_SLEEP_BACKOFF_US (0 counts as 1 µs).
    static Result<std::shared_ptr<ProcessFileLock>> open(const std::string& dir, uint64_t timeout_ms,
                                                         bool read_only);

    ProcessFileLock(const ProcessFileLock&) = delete;
    ProcessFileLock& operator=(const ProcessFileLock&) = delete;
    ~ProcessFileLock();

    // A descriptor holding `flock` (exclusive or shared) on the lock target, polling until
    // the timeout. `label` names the lock in the timeout text ("read" or "write"). On failure
    // nothing is held and the descriptor is closed. Give the descriptor back with
    // `release_locked_file`, or hold it through a guard.
    Result<int> acquire_locked_file(bool exclusive, const char* label) const;
    void release_locked_file(int fd) const;

    // The file lock alone, as a guard: for the open sequence, which holds the exclusive lock
    // before the handle exists and so has no thread of its own handle to exclude.
    Result<ProcessGuard> acquire_file_guard(bool exclusive, const char* label) const;
    // The local lock, then the file lock; the local lock is released again when the file
    // lock fails. Errors are those of `acquire_locked_file`, unmapped.
    Result<ProcessGuard> acquire_guard(bool exclusive, const char* label) const;

    // The local lock alone, for handles whose caller excludes other processes itself.
    ProcessGuard acquire_local_guard(bool exclusive) const;

    const std::string& path() const { return path_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    std::chrono::microseconds sleep_backoff() const { return sleep_backoff_; }
    bool read_only() const { return read_only_; }
    LocalRwLock& local_lock() const { return *local_; }
    // Descriptors waiting in the pool (diagnostics and tests).
    size_t pooled_descriptors() const;

    // The interrupted-checkpoint flag. Only writable handles map it; without it the flag
    // reads as clear and cannot be set.
    bool has_flag_map() const { return flag_ != nullptr; }
    uint8_t flag_byte() const;
    Status set_flag_byte(uint8_t value) const;

private:
    ProcessFileLock() = default;

    // The mapped byte 0 of `.proc_lock` (null on read-only handles); unmapped on destruction.
    unsigned char* flag_ = nullptr;
    std::string path_;
    std::chrono::milliseconds timeout_{1};
    std::chrono::microseconds sleep_backoff_{1};
    std::shared_ptr<DescriptorPool> pool_;
    std::shared_ptr<LocalRwLock> local_ = std::make_shared<LocalRwLock>();
    bool read_only_ = false;
};

// One held lock of a method call (read or write). Releasing it unlocks and pools the
// descriptor, then releases the local lock, in that order, so the local lock never outlives
// its file lock. Movable, not copyable; release happens at most once.
class ProcessGuard {
public:
    ProcessGuard(ProcessGuard&& o) noexcept;
    ProcessGuard& operator=(ProcessGuard&& o) noexcept;
    ProcessGuard(const ProcessGuard&) = delete;
    ProcessGuard& operator=(const ProcessGuard&) = delete;
    ~ProcessGuard() { release(); }

    void release() noexcept;
    bool exclusive() const { return exclusive_; }
    // The descriptor holding the `flock` (-1 once released).
    int fd() const { return fd_; }

private:
    friend class ProcessFileLock;
    ProcessGuard(std::shared_ptr<LocalRwLock> local, bool exclusive, int fd, std::shared_ptr<DescriptorPool> pool);

    std::shared_ptr<LocalRwLock> local_;  // null when no local lock is held
    bool exclusive_ = false;
    int fd_ = -1;
    std::shared_ptr<DescriptorPool> pool_;
    uint64_t fork_generation_ = 0;
};

// The read guard of a handle method: health check, then nothing when reads skip the process
// lock, else the shared guard. Errors are ready for Python.
Result<std::optional<ProcessGuard>> acquire_proc_read_guard(const ProcessFileLock& lock, const PoisonCell& poison,
                                                            const StoreSettings& settings);
// The write guard: health check, refusal on read-only handles, the exclusive guard (nothing
// under `assume_external_process_lock`), then the interrupted-checkpoint flag. Errors are
// ready for Python.
Result<std::optional<ProcessGuard>> acquire_proc_write_guard(const ProcessFileLock& lock, const PoisonCell& poison,
                                                             const StoreSettings& settings);
// A lock acquisition error as Python sees it: TimeoutError for a timeout, OSError otherwise.
Error map_proc_lock_err(const Error& err);

}  // namespace quelvarn
