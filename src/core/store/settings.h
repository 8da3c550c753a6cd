// Per-handle settings, fixed when a store is opened: the constructor's options and the
// environment variables read once at open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quelvarn {

// What the Python constructor passes in. Absent integers fall back to the environment.
struct OpenOptions {
    std::string storage_path;
    std::optional<uint64_t> wal_sync_interval_ms;
    std::optional<uint64_t> proc_lock_timeout_ms;
    bool assume_external_process_lock = false;
    bool open_readonly_wal = false;
    bool non_blocking_reads = false;
    bool auto_persist_wal = true;
};

struct StoreSettings {
    uint64_t wal_sync_interval_ms = 250;
    uint64_t proc_lock_timeout_ms = 5000;
    uint64_t wal_buffer_bytes = 4194304;
    uint64_t persist_wal_threshold_bytes = 268435456;
    double fold_balance = 4.0;
    uint64_t fold_min_delta = 256;
    bool assume_external_process_lock = false;
    // Read methods take no cross-process read lock.
    bool skip_proc_read_lock = false;
    bool auto_persist_wal = true;
    bool open_readonly_wal = false;

    // Resolves options against the environment, applying every clamp.
    static StoreSettings resolve(const OpenOptions& opts);
};

}  // namespace quelvarn
