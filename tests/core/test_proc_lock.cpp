// Cross-process locks and handle guards. Whatever crosses a process boundary is exercised with
// real child processes holding real flocks; nothing about the file system is mocked.
#include <gtest/gtest.h>

#include "forked_child.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/store/proc_lock.h"

namespace fs = std::filesystem;
using namespace quelvarn;
using quelvarn::testing_support::ForkedChild;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct ProcLockDir {
    ProcLockDir() {
        char tmpl[] = "/tmp/qv-proclock-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~ProcLockDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const char* name) const { return path + "/" + name; }
    void touch(const char* name) const { std::ofstream(file(name)) << "x"; }
    std::string path;
};

// No wait on a child process or its pipes is unbounded: a child that deadlocks must fail its
// test, not stall the whole suite. Children also arm an alarm, so one orphaned by a killed
// test runner cannot linger holding locks or the runner's output pipe.
using quelvarn::testing_support::kChildAlarmSeconds;
using quelvarn::testing_support::kChildLimit;


// A pipe whose ends close on destruction; each side of a fork closes the end it does not use.
struct Pipe {
    Pipe() {
        if (::pipe(fd) != 0) fd[0] = fd[1] = -1;
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    bool ok() const { return fd[0] >= 0; }
    void close_read() { close_end(0); }
    void close_write() { close_end(1); }
    bool put(char c) const { return ::write(fd[1], &c, 1) == 1; }
    // The next byte, or 0 at end of file, on error, or when nothing came within `limit`.
    char get(std::chrono::milliseconds limit = kChildLimit) const {
        pollfd p{fd[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return 0;
        char c = 0;
        return ::read(fd[0], &c, 1) == 1 ? c : 0;
    }
    // Whether every write end was closed within `limit` (and nothing was written).
    bool closed_within(std::chrono::milliseconds limit = kChildLimit) const {
        pollfd p{fd[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
        char c;
        return ::read(fd[0], &c, 1) == 0;
    }
    int fd[2];

private:
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

// A peer process that holds a flock on `path` until released (or for `hold_ms`, then exits).
class LockHolder {
public:
    LockHolder(const std::string& path, int op, int hold_ms = -1)
        : child_([&] {
              ready_.close_read();
              stop_.close_write();
              const int fd = ::open(path.c_str(), O_RDONLY);
              if (fd < 0 || ::flock(fd, op) != 0) return 2;
              if (!ready_.put('r')) return 3;
              if (hold_ms >= 0) {
                  ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
              } else {
                  (void)stop_.closed_within(std::chrono::seconds(kChildAlarmSeconds));
              }
              return 0;
          }) {
        ready_.close_write();
        stop_.close_read();
        holding_ = child_.started() && ready_.get() == 'r';
    }
    ~LockHolder() { release(); }
    bool holding() const { return holding_; }
    void release() {
        stop_.close_write();
        const std::string end = child_.wait();
        if (end.starts_with("killed")) ADD_FAILURE() << "lock holder " << end;
    }

private:
    // Created before the child, which uses them.
    Pipe ready_, stop_;
    ForkedChild child_;
    bool holding_ = false;
};

// Runs `fn` in a forked child and reports how it ended ("exit N", see ForkedChild::wait).
std::string run_in_child(const std::function<int()>& fn) { return ForkedChild(fn).wait(); }

// Whether a fresh open file description can take the lock exclusively right now.
bool exclusive_lock_free(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

size_t open_fd_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::string fd_target(int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); }

std::shared_ptr<ProcessFileLock> open_lock(const ProcLockDir& dir, uint64_t timeout_ms, bool read_only = false) {
    auto r = ProcessFileLock::open(dir.path, timeout_ms, read_only);
    EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error().message());
    return r.is_ok() ? r.take_value() : nullptr;
}

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

const char* const kFlagText =
    "Quelvarn: an interrupted checkpoint needs a writable reopen before this handle can modify the store.";

}  // namespace

TEST(ShortDuration, PicksTheLargestWholeUnitAndTrimsZeros) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    for (const Case& c : {Case{5000ms, "5s"}, Case{1500ms, "1.5s"}, Case{250ms, "250ms"}, Case{1ms, "1ms"},
                          Case{1234567us, "1.234567s"}, Case{1000000001ns, "1.000000001s"}, Case{86400s, "86400s"},
                          Case{1500us, "1.5ms"}, Case{1us, "1\u00b5s"}, Case{2500ns, "2.5\u00b5s"},
                          Case{999ns, "999ns"}, Case{0ns, "0ns"}}) {
        EXPECT_EQ(format_short_duration(c.d), c.text) << c.d.count() << "ns";
    }
}

TEST(ProcLockOpen, WritableMapsOneSharedFlagByteAndNeverResetsIt) {
    ProcLockDir dir;
    auto a = open_lock(dir, 1000);
    ASSERT_TRUE(a);
    EXPECT_EQ(fs::file_size(dir.file(".proc_lock")), 1u);
    EXPECT_EQ(a->flag_byte(), 0);

    // Every writable handle, here or in another process, sees the same byte.
    auto b = open_lock(dir, 1000);
    ASSERT_TRUE(a->set_flag_byte(1).is_ok());
    EXPECT_EQ(b->flag_byte(), 1);
    EXPECT_EQ(run_in_child([&] {
                  auto c = ProcessFileLock::open(dir.path, 1000, false);
                  if (!c.is_ok() || c.value()->flag_byte() != 1) return 1;
                  return c.value()->set_flag_byte(0).is_ok() ? 0 : 2;
              }),
              "exit 0");
    EXPECT_EQ(a->flag_byte(), 0);

    // Opening keeps a set flag: recovery clears it on purpose, not the open of the lock.
    ASSERT_TRUE(a->set_flag_byte(1).is_ok());
    a.reset();
    b.reset();
    auto again = open_lock(dir, 1000);
    EXPECT_EQ(again->flag_byte(), 1);

    // An empty file left by someone else grows to the one flag byte.
    fs::resize_file(dir.file(".proc_lock"), 0);
    auto grown = open_lock(dir, 1000);
    EXPECT_EQ(fs::file_size(dir.file(".proc_lock")), 1u);
    EXPECT_EQ(grown->flag_byte(), 0);
}

TEST(ProcLockOpen, ReadOnlyFallsBackToDocsBinAndCreatesNothing) {
    struct Case {
        const char* what;
        std::function<void(const ProcLockDir&)> prepare;
    };
    const std::vector<Case> cases = {
        {"missing .proc_lock", [](const ProcLockDir&) {}},
        {"dangling .proc_lock symlink",
         [](const ProcLockDir& d) { fs::create_symlink(d.file("nowhere"), d.file(".proc_lock")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcLockDir dir;
        dir.touch("docs.bin");
        c.prepare(dir);
        auto lock = open_lock(dir, 0, /*read_only=*/true);
        ASSERT_TRUE(lock);
        EXPECT_FALSE(lock->has_flag_map());
        EXPECT_FALSE(lock->set_flag_byte(1).is_ok());
        EXPECT_FALSE(fs::exists(dir.file(".proc_lock")));

        StoreSettings ro;
        ro.open_readonly_wal = true;
        PoisonCell healthy;
        {
            auto g = acquire_proc_read_guard(*lock, healthy, ro);
            ASSERT_TRUE(g.is_ok()) << g.error().message();
            ASSERT_TRUE(g.value().has_value());
            EXPECT_EQ(fd_target(g.value()->fd()), dir.file("docs.bin"));
        }
        // The stand-in file is where peers meet: a writer holding docs.bin blocks our reads.
        LockHolder writer(dir.file("docs.bin"), LOCK_EX);
        ASSERT_TRUE(writer.holding());
        auto blocked = acquire_proc_read_guard(*lock, healthy, ro);
        ASSERT_FALSE(blocked.is_ok());
        EXPECT_EQ(blocked.error().python_class(), PyExc::TimeoutError);
    }
}

TEST(ProcLockOpen, FailuresReportTheSystemError) {
    ProcLockDir dir;
    auto ro = ProcessFileLock::open(dir.path, 10, true);  // neither .proc_lock nor docs.bin
    ASSERT_FALSE(ro.is_ok());
    EXPECT_EQ(ro.error().kind(), ErrorKind::NotFound);

    fs::create_directory(dir.file(".proc_lock"));
    auto rw = ProcessFileLock::open(dir.path, 10, false);
    ASSERT_FALSE(rw.is_ok());
    EXPECT_EQ(rw.error().kind(), ErrorKind::IsADirectory);
}

TEST(ProcLockAcquire, ContendedAcquisitionTimesOutWithTheExactText) {
    struct Case {
        int holder_op;
        bool write;
        uint64_t timeout_ms;
        long long expected_ms;
        const char* text;
    };
    for (const Case& c : {Case{LOCK_EX, false, 0, 1, "timed out: process read lock timed out after 1ms"},
                          Case{LOCK_EX, true, 250, 250, "timed out: process write lock timed out after 250ms"},
                          Case{LOCK_SH, true, 0, 1, "timed out: process write lock timed out after 1ms"}}) {
        SCOPED_TRACE(c.text);
        ProcLockDir dir;
        auto lock = open_lock(dir, c.timeout_ms);
        LockHolder peer(dir.file(".proc_lock"), c.holder_op);
        ASSERT_TRUE(peer.holding());
        PoisonCell healthy;
        const size_t fds_before = open_fd_count();

        const auto start = Clock::now();
        auto g = c.write ? acquire_proc_write_guard(*lock, healthy, StoreSettings{})
                         : acquire_proc_read_guard(*lock, healthy, StoreSettings{});
        const long long took = ms_since(start);
        ASSERT_FALSE(g.is_ok());
        EXPECT_EQ(g.error().python_class(), PyExc::TimeoutError);
        EXPECT_EQ(g.error().message(), std::string("Quelvarn process lock acquisition ") + c.text +
                                           " (path=" + dir.file(".proc_lock") + ")");
        EXPECT_GE(took, c.expected_ms);
        EXPECT_LT(took, c.expected_ms + 1000);

        // A failed acquisition holds nothing: no descriptor kept open, the local lock free.
        EXPECT_LE(open_fd_count(), fds_before);
        EXPECT_TRUE(lock->local_lock().try_lock());
        lock->local_lock().unlock();
    }
}

TEST(ProcLockAcquire, SharedHolderLetsReadersInButNotWriters) {
    ProcLockDir dir;
    auto lock = open_lock(dir, 5000);
    LockHolder reader(dir.file(".proc_lock"), LOCK_SH);
    ASSERT_TRUE(reader.holding());
    const auto start = Clock::now();
    auto fd = lock->acquire_locked_file(false, "read");
    ASSERT_TRUE(fd.is_ok()) << fd.error().message();
    EXPECT_LT(ms_since(start), 1000);
    lock->release_locked_file(fd.value());

    auto quick = open_lock(dir, 20);
    auto w = quick->acquire_locked_file(true, "write");
    ASSERT_FALSE(w.is_ok());
    EXPECT_EQ(w.error().kind(), ErrorKind::TimedOut);
}

TEST(ProcLockAcquire, WaitsForAPeerThatLetsGo) {
    ProcLockDir dir;
    auto lock = open_lock(dir, 5000);
    LockHolder writer(dir.file(".proc_lock"), LOCK_EX, /*hold_ms=*/150);
    ASSERT_TRUE(writer.holding());
    const auto start = Clock::now();
    auto fd = lock->acquire_locked_file(true, "write");
    ASSERT_TRUE(fd.is_ok()) << fd.error().message();
    EXPECT_GE(ms_since(start), 50);
    lock->release_locked_file(fd.value());
}

TEST(ProcLockAcquire, LongBackoffDoesNotOvershootTheTimeout) {
    ProcLockDir dir;
    ::setenv("QUELVARN_PROC_LOCK_SLEEP_BACKOFF_US", "10000000", 1);  // 10 s between late retries
    auto lock = open_lock(dir, 100);
    ::unsetenv("QUELVARN_PROC_LOCK_SLEEP_BACKOFF_US");
    EXPECT_EQ(lock->sleep_backoff(), 10s);
    LockHolder writer(dir.file(".proc_lock"), LOCK_EX);
    ASSERT_TRUE(writer.holding());
    const auto start = Clock::now();
    auto fd = lock->acquire_locked_file(true, "write");
    ASSERT_FALSE(fd.is_ok());
    EXPECT_EQ(fd.error().message(), "process write lock timed out after 100ms (path=" + dir.file(".proc_lock") + ")");
    EXPECT_LT(ms_since(start), 2000);
}

TEST(ProcLockPool, SequentialGuardsReuseOneDescriptor) {
    ProcLockDir dir;
    auto lock = open_lock(dir, 1000);
    PoisonCell healthy;
    const size_t fds_before = open_fd_count();
    int seen = -1;
    for (int i = 0; i < 50; ++i) {
        auto g = i % 2 ? acquire_proc_write_guard(*lock, healthy, StoreSettings{})
                       : acquire_proc_read_guard(*lock, healthy, StoreSettings{});
        ASSERT_TRUE(g.is_ok());
        if (seen < 0) seen = g.value()->fd();
        EXPECT_EQ(g.value()->fd(), seen);
    }
    EXPECT_EQ(open_fd_count(), fds_before);
    EXPECT_EQ(lock->pooled_descriptors(), 1u);
}

TEST(ProcLockPool, ConcurrentSharedGuardsEachHoldTheirOwnLock) {
    ProcLockDir dir;
    auto lock = open_lock(dir, 1000);
    PoisonCell healthy;
    auto g1 = acquire_proc_read_guard(*lock, healthy, StoreSettings{});
    auto g2 = acquire_proc_read_guard(*lock, healthy, StoreSettings{});
    ASSERT_TRUE(g1.is_ok() && g2.is_ok());
    EXPECT_NE(g1.value()->fd(), g2.value()->fd());

    // Had the two guards shared a descriptor, the first release would unlock the second.
    g1.value()->release();
    EXPECT_FALSE(exclusive_lock_free(dir.file(".proc_lock")));
    g2.value()->release();
    EXPECT_TRUE(exclusive_lock_free(dir.file(".proc_lock")));
    EXPECT_EQ(lock->pooled_descriptors(), 2u);

    // Both descriptors are now pooled, so holding two again opens nothing.
    const size_t fds_before = open_fd_count();
    {
        auto a = acquire_proc_read_guard(*lock, healthy, StoreSettings{});
        auto b = acquire_proc_read_guard(*lock, healthy, StoreSettings{});
        ASSERT_TRUE(a.is_ok() && b.is_ok());
        EXPECT_EQ(open_fd_count(), fds_before);
    }
}

TEST(ProcLockPool, OpenFailureIsMappedAndReleasesTheLocalLock) {
    ProcLockDir dir;
    auto lock = open_lock(dir, 1000);
    PoisonCell healthy;
    auto held = acquire_proc_read_guard(*lock, healthy, StoreSettings{});  // drains the pool
    ASSERT_TRUE(held.is_ok());
    fs::rename(dir.file(".proc_lock"), dir.file("old_lock"));
    fs::create_directory(dir.file(".proc_lock"));

    auto failed = acquire_proc_read_guard(*lock, healthy, StoreSettings{});
    ASSERT_FALSE(failed.is_ok());
    EXPECT_EQ(failed.error().python_class(), PyExc::OSError);
    EXPECT_EQ(failed.error().message(), "Quelvarn process lock acquisition failed: Is a directory (os error 21)");

    held.value()->release();
    EXPECT_TRUE(lock->local_lock().try_lock()) << "the failed reader left its share of the local lock behind";
    lock->local_lock().unlock();
}

TEST(ProcLockGuards, ThreadsOfOneHandleWaitForEachOtherBeyondTheFileTimeout) {
    ProcLockDir dir;
    auto lock = open_lock(dir, 0);  // 1 ms: only peers in other processes are held to it
    PoisonCell healthy;
    std::atomic<bool> writing{false};
    std::thread writer([&] {
        auto g = acquire_proc_write_guard(*lock, healthy, StoreSettings{});
        ASSERT_TRUE(g.is_ok());
        writing = true;
        std::this_thread::sleep_for(150ms);
    });
    while (!writing) std::this_thread::yield();
    const auto start = Clock::now();
    auto r = acquire_proc_read_guard(*lock, healthy, StoreSettings{});
    ASSERT_TRUE(r.is_ok()) << r.error().message();
    EXPECT_GE(ms_since(start), 50);
    writer.join();
}

TEST(ProcLockGuards, RefusalsComeInOrderAndHoldNothing) {
    StoreSettings plain;
    StoreSettings readonly;
    readonly.open_readonly_wal = true;
    StoreSettings external;
    external.assume_external_process_lock = true;
    external.skip_proc_read_lock = true;
    PoisonCell healthy;
    PoisonCell poisoned;
    poisoned.poison("handle is broken");

    ProcLockDir dir;
    auto lock = open_lock(dir, 20);

    // Poison wins over everything, for reads and writes alike.
    for (const StoreSettings* s : {&plain, &readonly, &external}) {
        for (bool write : {false, true}) {
            auto g = write ? acquire_proc_write_guard(*lock, poisoned, *s) : acquire_proc_read_guard(*lock, poisoned, *s);
            ASSERT_FALSE(g.is_ok());
            EXPECT_EQ(g.error().python_class(), PyExc::RecoveryRequiredError);
            EXPECT_EQ(g.error().message(), "handle is broken");
        }
    }

    auto ro = acquire_proc_write_guard(*lock, healthy, readonly);
    ASSERT_FALSE(ro.is_ok());
    EXPECT_EQ(ro.error().python_class(), PyExc::PermissionError);
    EXPECT_EQ(ro.error().message(),
              "this Quelvarn handle was opened read-only (open_readonly_wal=True) and cannot                  modify "
              "the store");

    // Handles that skip locking answer at once even while a peer holds the store exclusively.
    {
        LockHolder peer(dir.file(".proc_lock"), LOCK_EX);
        ASSERT_TRUE(peer.holding());
        auto r = acquire_proc_read_guard(*lock, healthy, external);
        auto w = acquire_proc_write_guard(*lock, healthy, external);
        ASSERT_TRUE(r.is_ok() && w.is_ok());
        EXPECT_FALSE(r.value().has_value());
        // A write still keeps this handle's own threads apart, without touching the file lock.
        ASSERT_TRUE(w.value().has_value());
        EXPECT_LT(w.value()->fd(), 0);
    }

    // A set interrupted-checkpoint flag refuses writes (reads go on), with or without locking,
    // and the refused guard is fully released.
    ASSERT_TRUE(lock->set_flag_byte(1).is_ok());
    for (const StoreSettings* s : {&plain, &external}) {
        auto w = acquire_proc_write_guard(*lock, healthy, *s);
        ASSERT_FALSE(w.is_ok());
        EXPECT_EQ(w.error().python_class(), PyExc::RecoveryRequiredError);
        EXPECT_EQ(w.error().message(), kFlagText);
        EXPECT_TRUE(exclusive_lock_free(dir.file(".proc_lock")));
        EXPECT_TRUE(lock->local_lock().try_lock());
        lock->local_lock().unlock();
    }
    EXPECT_TRUE(acquire_proc_read_guard(*lock, healthy, plain).is_ok());
    ASSERT_TRUE(lock->set_flag_byte(0).is_ok());
    auto w = acquire_proc_write_guard(*lock, healthy, plain);
    ASSERT_TRUE(w.is_ok());
    EXPECT_TRUE(w.value().has_value());
}

TEST(ProcLockGuards, OpenSequenceHoldsTheFileLockWithoutTheLocalLock) {
    ProcLockDir dir;
    auto lock = open_lock(dir, 20);
    {
        auto g = lock->acquire_file_guard(true, "write");
        ASSERT_TRUE(g.is_ok());
        EXPECT_FALSE(exclusive_lock_free(dir.file(".proc_lock")));
        EXPECT_TRUE(lock->local_lock().try_lock_shared());
        lock->local_lock().unlock_shared();
    }
    EXPECT_TRUE(exclusive_lock_free(dir.file(".proc_lock")));
    EXPECT_EQ(lock->pooled_descriptors(), 1u);
}

TEST(ProcLockFork, ChildLocksThroughDescriptorsOfItsOwn) {
    ProcLockDir dir;
    auto lock = open_lock(dir, 100);
    ASSERT_EQ(lock->pooled_descriptors(), 1u);
    Pipe ready, stop;
    ASSERT_TRUE(ready.ok() && stop.ok());
    ForkedChild child([&] {
        ready.close_read();
        stop.close_write();
        // The inherited pool descriptor shares its lock with the parent's; locking through it
        // would not keep the parent out.
        auto g = lock->acquire_file_guard(true, "write");
        if (!ready.put(g.is_ok() ? 'y' : 'n')) return 1;
        // Hold the lock until the parent has tried.
        return stop.closed_within() ? 0 : 4;
    });
    ASSERT_TRUE(child.started());
    ready.close_write();
    stop.close_read();
    EXPECT_EQ(ready.get(), 'y');
    auto mine = lock->acquire_locked_file(true, "write");
    EXPECT_FALSE(mine.is_ok()) << "parent and child both hold the exclusive lock";
    if (mine.is_ok()) lock->release_locked_file(mine.value());
    stop.close_write();
    EXPECT_EQ(child.wait(), "exit 0");
}

TEST(ProcLockFork, ReleasingAnInheritedGuardKeepsTheParentsLock) {
    ProcLockDir dir;
    auto lock = open_lock(dir, 100);
    PoisonCell healthy;
    auto g = acquire_proc_write_guard(*lock, healthy, StoreSettings{});
    ASSERT_TRUE(g.is_ok());
    const std::string path = dir.file(".proc_lock");
    EXPECT_EQ(run_in_child([&] {
                  g.value()->release();
                  return exclusive_lock_free(path) ? 1 : 0;
              }),
              "exit 0");
    EXPECT_FALSE(exclusive_lock_free(path));
}

TEST(LocalRwLock, WaitingWriterStopsNewReadersAndGetsIn) {
    LocalRwLock l;
    l.lock_shared();
    std::atomic<bool> wrote{false};
    std::thread w([&] {
        l.lock();
        wrote = true;
        l.unlock();
    });
    while (l.waiting_writers() == 0) std::this_thread::yield();
    // A platform rwlock that prefers readers would let this one in, and a steady stream of
    // them would starve the writer.
    const bool overtook = l.try_lock_shared();
    EXPECT_FALSE(overtook);
    if (overtook) l.unlock_shared();
    l.unlock_shared();
    w.join();
    EXPECT_TRUE(wrote);
}

TEST(LocalRwLock, ReadersQueuedBehindAWriterGoBeforeTheNextWriter) {
    LocalRwLock l;
    l.lock();
    std::atomic<int> seq{0};
    int reader_at = -1, writer_at = -1;
    std::thread r([&] {
        l.lock_shared();
        reader_at = seq++;
        std::this_thread::sleep_for(20ms);
        l.unlock_shared();
    });
    while (l.waiting_readers() == 0) std::this_thread::yield();
    std::thread w2([&] {
        l.lock();
        writer_at = seq++;
        l.unlock();
    });
    while (l.waiting_writers() == 0) std::this_thread::yield();
    l.unlock();
    r.join();
    w2.join();
    EXPECT_EQ(reader_at, 0);
    EXPECT_EQ(writer_at, 1);
}
