// The sync policy and the background log-sync thread with its registry and fork handlers.
//
// Process-wide state lives on the heap and is never freed: the thread is detached and may
// still be mid-pass while the process runs its exit-time destructors.
#include "core/wal/wal_flusher.h"

#include "core/util/thread_name.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <shared_mutex>
#include <vector>

#include "core/util/env.h"
#include "core/util/utf8.h"

namespace quelvarn {

namespace {

using Clock = std::chrono::steady_clock;

struct Registry {
    std::mutex mu;
    std::vector<std::weak_ptr<WalFlushTarget>> entries;

    // Caller holds mu.
    void prune() {
        std::erase_if(entries, [](const std::weak_ptr<WalFlushTarget>& w) { return w.expired(); });
    }
};

Registry& main_registry() {
    static Registry* r = new Registry;
    return *r;
}

// Held by the thread for the whole of each pass, and by the fork handlers across the fork.
// A pass takes a target's `wal` lock (exclusively, for as long as an fdatasync lasts) and its
// `last_wal_sync` lock. Were the process forked in the middle of that, the child would inherit
// those locks held by a thread it does not have, and its first write through that handle
// would wait for them forever. Waiting out the pass in the prepare handler means a fork never
// copies a lock the thread holds. The wait is one pass at most: the locks a pass waits for
// are held only by writes in progress, and no write forks or waits for a forking thread.
std::mutex& pass_lock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Set only in a forked child: the parent's registry is left locked there (it was locked
// across the fork) and this fresh one replaces it for good.
std::atomic<Registry*> g_child_registry{nullptr};
std::atomic<bool> g_started{false};
std::once_flag g_fork_handlers_once;
// Handed from the prepare handler to the parent/child handlers of the same fork.
Registry* g_fork_spare = nullptr;
Registry* g_fork_locked = nullptr;

Registry& active_registry() {
    Registry* child = g_child_registry.load(std::memory_order_acquire);
    return child != nullptr ? *child : main_registry();
}

bool same_target(const std::weak_ptr<WalFlushTarget>& w, const std::shared_ptr<WalFlushTarget>& t) {
    return !w.owner_before(t) && !t.owner_before(w);
}

// now - last, or zero when the clock reads earlier than the last sync.
Clock::duration elapsed_since(Clock::time_point now, Clock::time_point last) {
    return now > last ? now - last : Clock::duration::zero();
}

// The thread compares exact durations; an interval too large to express never elapses.
bool interval_passed_exactly(Clock::time_point now, Clock::time_point last, uint64_t interval_ms) {
    const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed_since(now, last)).count();
    constexpr uint64_t kNsPerMs = 1000000;
    if (interval_ms > std::numeric_limits<uint64_t>::max() / kNsPerMs) return false;
    return static_cast<uint64_t>(elapsed_ns) >= interval_ms * kNsPerMs;
}

uint64_t clamp_tick(uint64_t ms) { return std::clamp<uint64_t>(ms, 1, 1000); }

void sleep_ms_monotonic(uint64_t ms) {
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    timespec rem{};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

void sync_target(WalFlushTarget& t, Clock::time_point now) {
    if (!t.pending.load()) return;
    Clock::time_point last;
    {
        std::shared_lock<std::shared_mutex> g(t.last_wal_sync->lock);
        last = t.last_wal_sync->last;
    }
    if (!interval_passed_exactly(now, last, t.interval_ms)) return;

    std::unique_lock<std::shared_mutex> w(t.wal->lock);
    // A write may have synced this log while we waited for the lock; syncing again would
    // only cost a disk flush.
    if (!t.pending.load()) return;
    Status st = t.wal->writer.sync_data();
    if (st.is_ok()) {
        const auto synced_at = Clock::now();
        std::unique_lock<std::shared_mutex> c(t.last_wal_sync->lock);
        t.last_wal_sync->last = synced_at;
        t.pending.store(false);
        return;
    }
    std::string reason = "background WAL sync failed: " + st.error().message();
    t.poison->poison(reason);
    {
        std::lock_guard<std::mutex> g(t.background_error_lock);
        t.background_error = std::move(reason);
    }
    t.pending.store(false);
}

void* flusher_main(void* arg) {
    const uint64_t tick_ms = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg));
    set_current_thread_name(kWalFlusherThreadName);
    std::vector<std::shared_ptr<WalFlushTarget>> pass;
    for (;;) {
        sleep_ms_monotonic(tick_ms);
        std::lock_guard<std::mutex> in_pass(pass_lock());
        {
            Registry& r = active_registry();
            std::lock_guard<std::mutex> g(r.mu);
            r.prune();
            for (const auto& w : r.entries) {
                if (auto t = w.lock()) pass.push_back(std::move(t));
            }
        }
        const auto now = Clock::now();
        for (const auto& t : pass) sync_target(*t, now);
        // Strong references end with the pass, so a destroyed handle's members go soon after.
        // Still inside the pass: a last reference dropped here closes the log descriptor.
        pass.clear();
    }
    return nullptr;
}

void fork_prepare() {
    // Allocate before locking so the child never has to allocate in its handler.
    Registry* spare = new (std::nothrow) Registry;
    // Pass first, registry second: the same order as the thread, which locks the registry
    // inside its pass.
    pass_lock().lock();
    Registry& r = active_registry();
    r.mu.lock();
    g_fork_locked = &r;
    g_fork_spare = spare;
}

void fork_parent() {
    delete g_fork_spare;
    g_fork_spare = nullptr;
    Registry* locked = g_fork_locked;
    g_fork_locked = nullptr;
    if (locked != nullptr) locked->mu.unlock();
    pass_lock().unlock();
}

void fork_child() {
    Registry* fresh = g_fork_spare;
    g_fork_spare = nullptr;
    Registry* old = g_fork_locked;
    g_fork_locked = nullptr;
    if (fresh == nullptr) fresh = new (std::nothrow) Registry;
    // Without a registry every later write of the child would block on the one left
    // locked; there is no sane way to continue.
    if (fresh == nullptr) std::abort();
    if (old != nullptr) fresh->entries = std::move(old->entries);
    // The parent's thread owns those syncs; the child must not sync the parent's
    // deferred records on its own, and it has no thread until it writes. The records still
    // buffered are the parent's too: the child drops its copy, so neither its writes nor the
    // final sync of its handle can append them a second time.
    for (const auto& w : fresh->entries) {
        if (auto t = w.lock()) {
            t->pending.store(false);
            if (t->wal) t->wal->writer.discard_inherited_buffer();
        }
    }
    g_child_registry.store(fresh, std::memory_order_release);
    g_started.store(false);
    // Locked by this very thread in the prepare handler; the child's own thread, once
    // started, needs it for its passes.
    pass_lock().unlock();
}

}  // namespace

Status maybe_sync_wal_writer(WalWriter& writer, uint64_t interval_ms, SyncClock& last_wal_sync, PoisonCell& poison,
                             WalFlushTarget* flush_target) {
    if (flush_target != nullptr) {
        std::optional<std::string> failed;
        {
            std::lock_guard<std::mutex> g(flush_target->background_error_lock);
            failed.swap(flush_target->background_error);
        }
        if (failed) {
            poison.poison(*failed);
            return Error::io(ErrorKind::Other, std::move(*failed));
        }
    }

    const auto now = Clock::now();
    std::unique_lock<std::shared_mutex> clock(last_wal_sync.lock);
    if (interval_ms != 0) {
        // Whole milliseconds, truncated, as the interval is configured.
        const auto elapsed_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_since(now, last_wal_sync.last)).count();
        if (static_cast<uint64_t>(elapsed_ms) < interval_ms) {
            // Not durable yet, but handed to the file before the caller changes the data
            // files: a process that dies between calls then never leaves them ahead of the
            // log, and only a power loss can still cost the writes of the last interval.
            QV_TRY(writer.flush_buffer());
            if (flush_target != nullptr) {
                ensure_wal_flusher_started();
                flush_target->pending.store(true);
            }
            return Status::ok();
        }
    }

    Status st = writer.sync_data();
    if (flush_target != nullptr) flush_target->pending.store(false);
    if (st.is_ok()) {
        last_wal_sync.last = now;
        return st;
    }
    poison.poison("WAL sync failed: " + st.error().message());
    return st;
}

void register_wal_flush_target(const std::shared_ptr<WalFlushTarget>& target) {
    {
        Registry& r = active_registry();
        std::lock_guard<std::mutex> g(r.mu);
        r.prune();
        r.entries.push_back(target);
    }
    ensure_wal_flusher_started();
}

void unregister_wal_flush_target(const std::shared_ptr<WalFlushTarget>& target) {
    if (!target) return;
    {
        // Under the log lock: a pass already syncing this target finishes first, and any
        // later pass finds nothing pending, so nothing is synced after destruction ends.
        std::unique_lock<std::shared_mutex> w(target->wal->lock);
        target->pending.store(false);
    }
    Registry& r = active_registry();
    std::lock_guard<std::mutex> g(r.mu);
    std::erase_if(r.entries, [&](const std::weak_ptr<WalFlushTarget>& e) {
        return e.expired() || same_target(e, target);
    });
}

void ensure_wal_flusher_started() {
    if (g_started.load()) return;
    install_fork_handler();
    if (g_started.exchange(true)) return;
    spawn_wal_flusher();
}

void spawn_wal_flusher() {
    const uint64_t tick_ms = wal_flusher_tick_ms_from_env();
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The thread inherits a mask with every signal blocked, so signals meant for the host
    // program (Python's handlers among them) are never delivered to it.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t tid;
    // A failure is dropped on purpose; the started flag stays set (see the header).
    (void)::pthread_create(&tid, &attr, flusher_main, reinterpret_cast<void*>(static_cast<uintptr_t>(tick_ms)));
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::pthread_attr_destroy(&attr);
}

void install_fork_handler() {
    std::call_once(g_fork_handlers_once, [] {
        (void)pass_lock();  // created here, not lazily inside a fork handler
        ::pthread_atfork(fork_prepare, fork_parent, fork_child);
    });
}

Status sync_wal_on_drop(WalCell& wal, WalFlushTarget* flush_target, const std::optional<std::string>& poison_reason,
                        bool readonly) {
    std::unique_lock<std::shared_mutex> g(wal.lock);
    if (readonly) return Status::ok();
    const bool pending = flush_target != nullptr && flush_target->pending.load();
    const bool foreground_failure = poison_reason && poison_reason->starts_with("WAL sync failed");
    if (!pending && wal.writer.buffered().empty() && !foreground_failure) return Status::ok();
    QV_TRY(wal.writer.sync_data());
    if (flush_target != nullptr) flush_target->pending.store(false);
    return Status::ok();
}

uint64_t wal_flusher_tick_ms_for(std::optional<std::string_view> raw) {
    if (!raw || !utf8_valid(*raw)) return clamp_tick(kDefaultWalFlusherTickMs);
    return clamp_tick(parse_env_u64(trim_unicode_space(*raw)).value_or(kDefaultWalFlusherTickMs));
}

uint64_t wal_flusher_tick_ms_from_env() {
    return clamp_tick(env_u64(env::WAL_FLUSHER_TICK_MS, kDefaultWalFlusherTickMs));
}

bool wal_flusher_started() { return g_started.load(); }

bool is_wal_flush_target_registered(const std::shared_ptr<WalFlushTarget>& target) {
    Registry& r = active_registry();
    std::lock_guard<std::mutex> g(r.mu);
    return std::any_of(r.entries.begin(), r.entries.end(),
                       [&](const std::weak_ptr<WalFlushTarget>& e) { return !e.expired() && same_target(e, target); });
}

}  // namespace quelvarn
