// The core side of one open store handle: the members every method reaches (the writer's
// index behind its lock, the settings, the health state and the shared counters), the open
// sequence, and what happens when the handle goes away.
//
// Everything a background thread or a read transaction may hold is behind shared ownership,
// so a Store may be outlived by what it handed out.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/index/core_index.h"
#include "core/store/settings.h"
#include "core/util/error.h"
#include "core/util/poison.h"

namespace quelvarn {

// The writer's index and the lock that guards it.
struct CoreCell {
    std::shared_mutex lock;
    CoreIndex index;
};

class Store {
public:
    // Creates the directory when missing and opens the store in it.
    static Result<std::shared_ptr<Store>> open(const OpenOptions& opts);

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Fails with RecoveryRequiredError carrying the poisoning reason once the handle is
    // poisoned; every store method checks it first.
    Status ensure_healthy() const;
    // Marks the handle unusable for good; the first reason is kept.
    void poison(std::string reason);
    std::optional<std::string> poison_reason() const;

    // The work of destroying a handle: warnings, final log sync. Never fails; problems are
    // reported on standard error. Call without holding the interpreter lock.
    void on_handle_drop();

    const std::string& storage_path() const { return storage_path_; }
    const StoreSettings& settings() const { return settings_; }
    const std::shared_ptr<CoreCell>& core() const { return core_; }
    const std::shared_ptr<PoisonCell>& poison_cell() const { return poison_; }

    // Shared counters of the handle.
    const std::shared_ptr<std::atomic<uint64_t>> active_readers = std::make_shared<std::atomic<uint64_t>>(0);
    const std::shared_ptr<std::mutex> reader_gate = std::make_shared<std::mutex>();
    const std::shared_ptr<std::atomic<uint64_t>> last_fold_cost_us = std::make_shared<std::atomic<uint64_t>>(0);
    const std::shared_ptr<std::atomic<uint64_t>> publish_cost_since_fold_us = std::make_shared<std::atomic<uint64_t>>(0);
    const std::shared_ptr<std::atomic<uint64_t>> vacuum_generation = std::make_shared<std::atomic<uint64_t>>(0);

private:
    Store() = default;

    std::string storage_path_;
    StoreSettings settings_;
    std::shared_ptr<CoreCell> core_;
    std::shared_ptr<PoisonCell> poison_ = std::make_shared<PoisonCell>();
    std::chrono::steady_clock::time_point last_wal_sync_;
};

// mkdir -p: creates every missing component; an existing non-directory is an error.
Status create_dir_all(const std::string& path);

}  // namespace quelvarn
