// Cross-process lock state, the polling acquisition loop, the guards and their error texts.
#include "core/store/proc_lock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/util/env.h"
#include "core/util/fs.h"

namespace quelvarn {

// ---------------------------------------------------------------------------------------------
// Short durations

std::string format_short_duration(std::chrono::nanoseconds d) {
    const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
    struct Unit {
        uint64_t size;
        int digits;
        const char* suffix;
    };
    // µs is written with the micro sign, as people read it.
    static constexpr Unit kUnits[] = {{1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "\u00b5s"}};
    for (const Unit& u : kUnits) {
        if (ns < u.size) continue;
        std::string out = std::to_string(ns / u.size);
        uint64_t frac = ns % u.size;
        if (frac != 0) {
            std::string digits = std::to_string(frac);
            digits.insert(0, static_cast<size_t>(u.digits) - digits.size(), '0');
            while (digits.back() == '0') digits.pop_back();
            out += '.';
            out += digits;
        }
        return out + u.suffix;
    }
    return std::to_string(ns) + "ns";
}

// ---------------------------------------------------------------------------------------------
// Local reader-writer lock

void LocalRwLock::lock_shared() {
    std::unique_lock<std::mutex> l(mu_);
    if (!writer_ && writers_waiting_ == 0) {
        ++readers_;
        return;
    }
    const uint64_t my_phase = phase_;
    ++readers_waiting_;
    readers_cv_.wait(l, [&] { return !writer_ && (phase_ != my_phase || writers_waiting_ == 0); });
    --readers_waiting_;
    // A moved phase means a writer's release counted us in `admitted_`: no writer has entered
    // since, because writers wait until every admitted reader is in.
    if (phase_ != my_phase) --admitted_;
    ++readers_;
}

void LocalRwLock::unlock_shared() {
    std::lock_guard<std::mutex> l(mu_);
    --readers_;
    if (readers_ == 0 && admitted_ == 0 && writers_waiting_ > 0) writers_cv_.notify_one();
}

void LocalRwLock::lock() {
    std::unique_lock<std::mutex> l(mu_);
    ++writers_waiting_;
    writers_cv_.wait(l, [&] { return !writer_ && readers_ == 0 && admitted_ == 0; });
    --writers_waiting_;
    writer_ = true;
}

void LocalRwLock::unlock() {
    std::lock_guard<std::mutex> l(mu_);
    writer_ = false;
    ++phase_;
    admitted_ = readers_waiting_;
    if (readers_waiting_ > 0) {
        readers_cv_.notify_all();
    } else if (writers_waiting_ > 0) {
        writers_cv_.notify_one();
    }
}

bool LocalRwLock::try_lock_shared() {
    std::lock_guard<std::mutex> l(mu_);
    if (writer_ || writers_waiting_ > 0) return false;
    ++readers_;
    return true;
}

bool LocalRwLock::try_lock() {
    std::lock_guard<std::mutex> l(mu_);
    if (writer_ || readers_ > 0 || admitted_ > 0) return false;
    writer_ = true;
    return true;
}

size_t LocalRwLock::waiting_writers() const {
    std::lock_guard<std::mutex> l(mu_);
    return writers_waiting_;
}

size_t LocalRwLock::waiting_readers() const {
    std::lock_guard<std::mutex> l(mu_);
    return readers_waiting_;
}

// ---------------------------------------------------------------------------------------------
// Fork awareness

namespace {

std::atomic<uint64_t> g_fork_generation{0};

void on_fork_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

void install_fork_hook() {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, on_fork_child); });
}

}  // namespace

uint64_t current_fork_generation() { return g_fork_generation.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// Descriptor pool

class DescriptorPool {
public:
    explicit DescriptorPool(int first_fd) : fork_generation_(current_fork_generation()) { fds_.push_back(first_fd); }
    ~DescriptorPool() {
        for (int fd : fds_) ::close(fd);
    }
    DescriptorPool(const DescriptorPool&) = delete;
    DescriptorPool& operator=(const DescriptorPool&) = delete;

    // The newest pooled descriptor, or -1 when the pool is empty.
    int take() {
        std::lock_guard<std::mutex> l(mu_);
        forget_inherited_locked();
        if (fds_.empty()) return -1;
        const int fd = fds_.back();
        fds_.pop_back();
        return fd;
    }

    void give_back(int fd, uint64_t taken_in_generation) {
        // Taken before a fork and released in the child: the descriptor shares its open file
        // description with the parent's, so unlocking it here would drop the parent's lock.
        // Closing our copy leaves the parent's lock alone.
        if (taken_in_generation != current_fork_generation()) {
            ::close(fd);
            return;
        }
        // A descriptor whose unlock failed may still hold the lock; closing is the only way
        // to be sure it lets go, and it must never be handed to another guard.
        if (::flock(fd, LOCK_UN) != 0) {
            ::close(fd);
            return;
        }
        std::lock_guard<std::mutex> l(mu_);
        forget_inherited_locked();
        fds_.push_back(fd);
    }

    size_t size() const {
        std::lock_guard<std::mutex> l(mu_);
        return fds_.size();
    }

private:
    // After fork() the pooled descriptors share open file descriptions, and therefore locks,
    // with the parent's: a child locking through them would not exclude the parent (flock on
    // a description that already holds the lock just succeeds). The child drops its copies
    // and opens descriptors of its own.
    void forget_inherited_locked() {
        const uint64_t now = current_fork_generation();
        if (fork_generation_ == now) return;
        for (int fd : fds_) ::close(fd);
        fds_.clear();
        fork_generation_ = now;
    }

    mutable std::mutex mu_;
    std::vector<int> fds_;
    uint64_t fork_generation_;
};

// ---------------------------------------------------------------------------------------------
// ProcessFileLock

namespace {

constexpr const char* kLockFileName = ".proc_lock";

// Bounds that keep deadline arithmetic on the nanosecond clock from overflowing; they are
// centuries long, so no real setting is changed by them.
constexpr uint64_t kMaxTimeoutMs = static_cast<uint64_t>(INT64_MAX) / 1000000;
constexpr uint64_t kMaxBackoffUs = static_cast<uint64_t>(INT64_MAX) / 1000;

inline void spin_hint() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Sleeps on the monotonic clock until `until`, carrying on after signals.
void sleep_until_monotonic(std::chrono::steady_clock::time_point until) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Read-only handles never create files; a store written by an older version, or a directory
// we may not write to, may lack a readable `.proc_lock`, and any file every peer can open
// serves as well for flock, so the always-present docs.bin stands in.
int open_read_only_target(const std::string& lock_path) {
    const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    const std::string docs = path_join(path_parent(lock_path), "docs.bin");
    return ::open(docs.c_str(), O_RDONLY | O_CLOEXEC);
}

// O_CLOEXEC everywhere: a program exec'd by the host must not inherit a descriptor that could
// keep this store locked after we are gone.
int open_lock_target(const std::string& lock_path, bool read_only) {
    if (read_only) return open_read_only_target(lock_path);
    return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

Result<std::shared_ptr<ProcessFileLock>> ProcessFileLock::open(const std::string& dir, uint64_t timeout_ms,
                                                               bool read_only) {
    install_fork_hook();
    std::shared_ptr<ProcessFileLock> lock(new ProcessFileLock());
    lock->path_ = path_join(dir, kLockFileName);
    lock->timeout_ = std::chrono::milliseconds(std::clamp<uint64_t>(timeout_ms, 1, kMaxTimeoutMs));
    lock->sleep_backoff_ =
        std::chrono::microseconds(std::clamp<uint64_t>(env_u64(env::PROC_LOCK_SLEEP_BACKOFF_US, 50), 1, kMaxBackoffUs));
    lock->read_only_ = read_only;

    UniqueFd fd(open_lock_target(lock->path_, read_only));
    if (!fd.valid()) return Error::os(errno);
    if (!read_only) {
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return Error::os(errno);
        // The flag byte must exist before it can be mapped; a file that already has it keeps
        // its value, since a set flag is exactly what a later open must see.
        if (st.st_size == 0 && ::ftruncate(fd.get(), 1) != 0) return Error::os(errno);
        void* p = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (p == MAP_FAILED) return Error::os(errno);
        lock->flag_ = static_cast<unsigned char*>(p);
    }
    lock->pool_ = std::make_shared<DescriptorPool>(fd.release());
    return lock;
}

ProcessFileLock::~ProcessFileLock() {
    if (flag_ != nullptr) ::munmap(flag_, 1);
}

size_t ProcessFileLock::pooled_descriptors() const { return pool_->size(); }

uint8_t ProcessFileLock::flag_byte() const {
    if (flag_ == nullptr) return 0;
    // Other processes write this byte through their own mappings; an atomic access keeps the
    // compiler from caching it.
    return std::atomic_ref<unsigned char>(*flag_).load(std::memory_order_acquire);
}

Status ProcessFileLock::set_flag_byte(uint8_t value) const {
    if (flag_ == nullptr) {
        return Error::io(ErrorKind::InvalidInput, "the interrupted-checkpoint flag is not mapped on a read-only handle");
    }
    std::atomic_ref<unsigned char>(*flag_).store(value, std::memory_order_release);
    return Status::ok();
}

Result<int> ProcessFileLock::acquire_locked_file(bool exclusive, const char* label) const {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();

    int fd = pool_->take();
    if (fd < 0) {
        fd = open_lock_target(path_, read_only_);
        if (fd < 0) return Error::os(errno);
    }

    const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    uint64_t attempts = 0;
    for (;;) {
        if (::flock(fd, op) == 0) return fd;
        const int err = errno;
        if (err == EINTR) continue;  // a signal is not contention; try again at once
        if (err != EWOULDBLOCK) {
            ::close(fd);
            return Error::os(err);
        }
        const Clock::time_point now = Clock::now();
        const auto elapsed = now - start;
        if (elapsed >= timeout_) {
            ::close(fd);
            return Error::io(ErrorKind::TimedOut, "process " + std::string(label) + " lock timed out after " +
                                                      format_short_duration(timeout_) + " (path=" + path_ + ")");
        }
        // Short waits stay cheap, long waits stop burning a processor.
        ++attempts;
        if (attempts <= 64) {
            spin_hint();
        } else if (attempts <= 1024) {
            std::this_thread::yield();
        } else {
            // Never sleep past the deadline: a pause longer than the remaining time would
            // report a timeout well after the one configured.
            const auto remaining = std::chrono::duration_cast<Clock::duration>(timeout_) - elapsed;
            const auto pause = std::min<Clock::duration>(sleep_backoff_, remaining);
            sleep_until_monotonic(now + pause);
        }
    }
}

void ProcessFileLock::release_locked_file(int fd) const { pool_->give_back(fd, current_fork_generation()); }

Result<ProcessGuard> ProcessFileLock::acquire_file_guard(bool exclusive, const char* label) const {
    QV_ASSIGN_OR_RETURN(const int fd, acquire_locked_file(exclusive, label));
    return ProcessGuard(nullptr, exclusive, fd, pool_);
}

Result<ProcessGuard> ProcessFileLock::acquire_guard(bool exclusive, const char* label) const {
    // No timeout on the local lock: its holders are calls of this same handle, each of which
    // finishes, and the lock lets a waiting writer in after the calls already running. The
    // file timeout exists for peers we cannot see; spending it on our own threads would turn
    // ordinary multi-threaded use with a short timeout into spurious TimeoutErrors.
    if (exclusive) {
        local_->lock();
    } else {
        local_->lock_shared();
    }
    auto fd = acquire_locked_file(exclusive, label);
    if (!fd.is_ok()) {
        if (exclusive) {
            local_->unlock();
        } else {
            local_->unlock_shared();
        }
        return fd.take_error();
    }
    return ProcessGuard(local_, exclusive, fd.value(), pool_);
}

ProcessGuard ProcessFileLock::acquire_local_guard(bool exclusive) const {
    if (exclusive) {
        local_->lock();
    } else {
        local_->lock_shared();
    }
    return ProcessGuard(local_, exclusive, -1, nullptr);
}

// ---------------------------------------------------------------------------------------------
// ProcessGuard

ProcessGuard::ProcessGuard(std::shared_ptr<LocalRwLock> local, bool exclusive, int fd,
                           std::shared_ptr<DescriptorPool> pool)
    : local_(std::move(local)),
      exclusive_(exclusive),
      fd_(fd),
      pool_(std::move(pool)),
      fork_generation_(current_fork_generation()) {}

ProcessGuard::ProcessGuard(ProcessGuard&& o) noexcept
    : local_(std::move(o.local_)),
      exclusive_(o.exclusive_),
      fd_(o.fd_),
      pool_(std::move(o.pool_)),
      fork_generation_(o.fork_generation_) {
    o.fd_ = -1;
}

ProcessGuard& ProcessGuard::operator=(ProcessGuard&& o) noexcept {
    if (this != &o) {
        release();
        local_ = std::move(o.local_);
        exclusive_ = o.exclusive_;
        fd_ = o.fd_;
        pool_ = std::move(o.pool_);
        fork_generation_ = o.fork_generation_;
        o.fd_ = -1;
    }
    return *this;
}

void ProcessGuard::release() noexcept {
    // File lock first: once the local lock is free another thread of this handle may run,
    // and it must find the descriptor back in the pool rather than open a new one.
    if (fd_ >= 0) {
        pool_->give_back(fd_, fork_generation_);
        fd_ = -1;
    }
    pool_.reset();
    if (local_) {
        if (exclusive_) {
            local_->unlock();
        } else {
            local_->unlock_shared();
        }
        local_.reset();
    }
}

// ---------------------------------------------------------------------------------------------
// Handle guards

Result<std::optional<ProcessGuard>> acquire_proc_read_guard(const ProcessFileLock& lock, const PoisonCell& poison,
                                                            const StoreSettings& settings) {
    QV_TRY(poison.ensure_healthy());
    if (settings.skip_proc_read_lock) return std::optional<ProcessGuard>{};
    auto guard = lock.acquire_guard(false, "read");
    if (!guard.is_ok()) return map_proc_lock_err(guard.error());
    return std::optional<ProcessGuard>(guard.take_value());
}

Result<std::optional<ProcessGuard>> acquire_proc_write_guard(const ProcessFileLock& lock, const PoisonCell& poison,
                                                             const StoreSettings& settings) {
    QV_TRY(poison.ensure_healthy());
    if (settings.open_readonly_wal) {
        // The run of blanks is part of the fixed text that callers match.
        return Error::python(PyExc::PermissionError,
                             "this Quelvarn handle was opened read-only (open_readonly_wal=True) and cannot" +
                                 std::string(18, ' ') + "modify the store");
    }
    std::optional<ProcessGuard> guard;
    if (!settings.assume_external_process_lock) {
        auto g = lock.acquire_guard(true, "write");
        if (!g.is_ok()) return map_proc_lock_err(g.error());
        guard.emplace(g.take_value());
    } else {
        // The caller keeps other processes out; the threads of this handle still have to be
        // kept apart, or one write's rollback could cut another's acknowledged record.
        guard.emplace(lock.acquire_local_guard(true));
    }
    // Read under the lock, so a peer's checkpoint cannot set it between the check and our
    // first write.
    if (lock.has_flag_map() && lock.flag_byte() != 0) {
        guard.reset();
        return Error::python(PyExc::RecoveryRequiredError,
                             "Quelvarn: an interrupted checkpoint needs a writable reopen before this handle can "
                             "modify the store.");
    }
    return guard;
}

Error map_proc_lock_err(const Error& err) {
    if (err.is_python()) return err;
    if (err.kind() == ErrorKind::TimedOut) {
        return Error::python(PyExc::TimeoutError, "Quelvarn process lock acquisition timed out: " + err.message());
    }
    return Error::python(PyExc::OSError, "Quelvarn process lock acquisition failed: " + err.message());
}

}  // namespace quelvarn
