// Resolution of handle settings. Values that would make the store misbehave (a zero
// threshold, a fold balance of 0 or NaN) are pulled into their working range here, once.
#include "core/store/settings.h"

#include <algorithm>
#include <cmath>

#include "core/util/env.h"

namespace quelvarn {

StoreSettings StoreSettings::resolve(const OpenOptions& opts) {
    StoreSettings s;
    s.wal_sync_interval_ms = opts.wal_sync_interval_ms ? *opts.wal_sync_interval_ms
                                                       : env_u64(env::WAL_SYNC_INTERVAL_MS, 250);
    s.proc_lock_timeout_ms = opts.proc_lock_timeout_ms ? *opts.proc_lock_timeout_ms
                                                       : env_u64(env::PROC_LOCK_TIMEOUT_MS, 5000);
    s.wal_buffer_bytes = env_usize(env::WAL_BUFFER_BYTES, 4194304);
    s.persist_wal_threshold_bytes = std::max<uint64_t>(env_u64(env::PERSIST_WAL_THRESHOLD_BYTES, 268435456), 1);
    const double balance = env_f64(env::FOLD_BALANCE, 4.0);
    // NaN would compare false against every threshold and silently disable cost-triggered folds.
    s.fold_balance = std::isnan(balance) ? 4.0 : std::clamp(balance, 0.05, 1000.0);
    s.fold_min_delta = std::max<uint64_t>(env_usize(env::FOLD_MIN_DELTA, 256), 1);
    s.assume_external_process_lock = opts.assume_external_process_lock;
    s.skip_proc_read_lock = opts.non_blocking_reads || opts.assume_external_process_lock;
    s.auto_persist_wal = opts.auto_persist_wal;
    s.open_readonly_wal = opts.open_readonly_wal;
    return s;
}

}  // namespace quelvarn
