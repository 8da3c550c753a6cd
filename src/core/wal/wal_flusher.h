// When log records become durable: the sync policy every write applies, and the one
// background thread per process ("quelvarn-wal-sync") that syncs the logs of handles whose
// writes were acknowledged inside their sync interval.
//
// With an interval of 0 every write flushes and fdatasyncs before it returns. With a
// positive interval a write syncs itself only when the interval has already passed since
// the last sync; otherwise it marks its handle's target pending and the thread syncs it
// once the interval is over. A failed sync, in either place, poisons the handle and is
// never retried: after a failed fdatasync the kernel may have dropped the dirty pages, so a
// later success would prove nothing.
//
// The thread reaches handles only through a registry of weak references, so it never keeps
// a handle alive beyond one pass and a destroyed handle simply drops out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/error.h"
#include "core/util/poison.h"
#include "core/wal/wal_writer.h"

namespace quelvarn {

inline constexpr uint64_t kDefaultWalFlusherTickMs = 20;
inline constexpr const char* kWalFlusherThreadName = "quelvarn-wal-sync";

// What the background thread needs of one writable handle with a positive interval. Every
// shared member is the very object the handle holds.
struct WalFlushTarget {
    WalFlushTarget(uint64_t interval_ms, std::shared_ptr<WalCell> wal, std::shared_ptr<SyncClock> last_wal_sync,
                   std::shared_ptr<PoisonCell> poison)
        : interval_ms(interval_ms),
          wal(std::move(wal)),
          last_wal_sync(std::move(last_wal_sync)),
          poison(std::move(poison)) {}

    const uint64_t interval_ms;
    const std::shared_ptr<WalCell> wal;
    const std::shared_ptr<SyncClock> last_wal_sync;
    const std::shared_ptr<PoisonCell> poison;

    // Text of a failed background sync that no write has reported yet.
    std::mutex background_error_lock;
    std::optional<std::string> background_error;
    // The log holds acknowledged records that are not durable yet. Read and written
    // without a lock; the thread re-checks it under the WalCell lock before syncing.
    std::atomic<bool> pending{false};
};

// The sync policy, run after every successful append or batch of appends while the caller
// holds `writer`'s WalCell lock exclusively. Reports a pending background failure first.
// Inside the interval the buffered records are still written to the file (without a sync),
// so no record outlives the call in the buffer; a failure of that write is returned.
// On a foreground sync failure the handle is poisoned with "WAL sync failed: {}" and the
// error itself is returned for the caller to roll back and report.
Status maybe_sync_wal_writer(WalWriter& writer, uint64_t interval_ms, SyncClock& last_wal_sync, PoisonCell& poison,
                             WalFlushTarget* flush_target);

// Adds a handle's target to the process-wide registry and makes sure the thread runs.
void register_wal_flush_target(const std::shared_ptr<WalFlushTarget>& target);
// Removes a target (and every dead entry) from the registry. Called by handle destruction
// after its final sync; once it returns the thread never syncs this target again.
void unregister_wal_flush_target(const std::shared_ptr<WalFlushTarget>& target);

// Starts the thread unless this process already has one.
void ensure_wal_flusher_started();
// Creates the thread. A failure to create it is dropped: deferred records then become
// durable at the next write whose interval has passed, a checkpoint, or handle destruction.
void spawn_wal_flusher();
// Registers the fork handlers once per process: a forked child gets a fresh registry, no
// thread and no pending flags, and starts its own thread on demand. A fork waits for a pass
// of the thread in progress, so the child never inherits a log lock the thread held.
void install_fork_handler();

// The final sync of handle destruction, without the warning (the caller prints
// "Quelvarn warning: WAL sync failed during handle drop: {}" on failure). Takes the WalCell
// lock; syncs only a writable handle whose target is pending, whose buffer holds bytes, or
// whose poison reason is a foreground sync failure. Clears the target's pending flag on
// success.
Status sync_wal_on_drop(WalCell& wal, WalFlushTarget* flush_target, const std::optional<std::string>& poison_reason,
                        bool readonly);

// The thread's sleep between passes for a raw QUELVARN_WAL_FLUSHER_TICK_MS value (nullopt
// = unset), parsed like every other u64 variable and clamped to 1..1000 ms.
uint64_t wal_flusher_tick_ms_for(std::optional<std::string_view> raw);
// The same for the current environment.
uint64_t wal_flusher_tick_ms_from_env();
// Whether this process has started its thread (cleared in a forked child).
bool wal_flusher_started();
// Whether `target` is in this process's active registry, for tests.
bool is_wal_flush_target_registered(const std::shared_ptr<WalFlushTarget>& target);

}  // namespace quelvarn
