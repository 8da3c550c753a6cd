// Publication of the writer's changes to readers: after every change the writer either
// publishes a new Snapshot that shares the current Base and carries a copy of its Delta, or
// folds the whole index into a fresh Base when the delta has grown large relative to the
// store or publishing since the last fold has cost more than a fold would. Retired
// generations are released at once or, with QUELVARN_DEFER_RECLAIM, on the
// "quelvarn-reclaim" thread.
//
// Publishing a delta is deferred to the first reader that needs it: the writer only marks the
// published snapshot stale, and `load_published` copies the delta once, under the index's read
// lock, for every reader that comes after. The copy leaves out postings and term frequencies:
// the published delta shares the writer's postings log, which only grows until the next fold. A run of writes with no read in between therefore
// pays for no copies, while every read still sees every write that returned before it began.
// Folds stay eager: they also decide when the delta is emptied.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <variant>

#include "core/index/core_index.h"
#include "core/mvcc/snapshot.h"

namespace quelvarn {

// The handle members publication reads and writes.
struct PublishState {
    // The published snapshot that readers pin; swapped only under the core write lock.
    std::shared_ptr<std::atomic<std::shared_ptr<const Snapshot>>> current =
        std::make_shared<std::atomic<std::shared_ptr<const Snapshot>>>();
    std::shared_ptr<std::atomic<uint64_t>> last_fold_cost_us = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<uint64_t>> publish_cost_since_fold_us = std::make_shared<std::atomic<uint64_t>>(0);
    double fold_balance = 4.0;
    uint64_t fold_min_delta = 256;
    // Set by the writer (under the index write lock) when `current` no longer shows its delta.
    std::shared_ptr<std::atomic<bool>> stale = std::make_shared<std::atomic<bool>>(false);
    // One reader builds a stale snapshot; the others wait for it and share the result.
    std::shared_ptr<std::mutex> publish_mu = std::make_shared<std::mutex>();
};

// The snapshot that shows every change made before the call, building it first when the
// writer left it stale. `core_lock` is the lock that guards `core`; it is taken shared, and
// only when a build is needed.
std::shared_ptr<const Snapshot> load_published(std::shared_mutex& core_lock, const CoreIndex& core,
                                               PublishState& st);

// Publishes the writer's current state, folding when the adaptive rule says so. Call with
// the core write lock held, after the in-memory change.
void republish(CoreIndex& core, PublishState& st);
// Publishes the writer's current state without folding: a writer holding the cross-process
// write guard leaves the fold to a `republish` after releasing it, so that processes sharing
// the store do not wait on this one's in-memory work. Call as `republish`.
void mark_changed(CoreIndex& core, PublishState& st);
// Builds a fresh Base from the whole index, installs it with an empty delta, and resets the
// writer's delta. Also used at open to publish the first snapshot. With `keep_stale` the new
// snapshot is installed already marked stale, so no reader pins it before the writer's next
// publication (a fold in the middle of a batch that readers must see whole).
void fold_reset(CoreIndex& core, PublishState& st, bool keep_stale = false);
// A new snapshot of the whole index with an empty delta (the fold itself, without installing).
// May take the containers of the writer's delta, which the caller must then reset.
std::shared_ptr<const Snapshot> fold(CoreIndex& core);

// A generation leaving service: the writer's previous delta or the previous snapshot.
using RetiredGeneration = std::variant<std::unique_ptr<Delta>, std::shared_ptr<const Snapshot>>;
// Releases now, or hands to the reclaimer thread when deferral is on (bounded to 64 pending).
void retire(RetiredGeneration gen);
// Whether the reclaimer thread has been started in this process.
bool reclaimer_started();

}  // namespace quelvarn
