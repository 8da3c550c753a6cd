// Typed readers of the QUELVARN_* environment variables.
//
// Every call reads the process environment afresh (no caching), so a host process that
// changes a variable is heard at the next read. Readers never fail: an unset variable, a
// value that is not UTF-8, or one that does not parse gives the default (a set boolean that
// is not one of the true words reads as false).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelvarn {

bool env_bool(const char* name, bool dflt);
uint64_t env_u64(const char* name, uint64_t dflt);
size_t env_usize(const char* name, size_t dflt);
double env_f64(const char* name, double dflt);
// The value trimmed of surrounding white space, when set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Parsers behind the readers, exposed for tests and for callers that hold a value already.
bool parse_env_bool(std::string_view raw);
std::optional<uint64_t> parse_env_u64(std::string_view raw);
std::optional<double> parse_env_f64(std::string_view raw);
// Trims Unicode White_Space from both ends of valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);

// Names of every variable the system reads, so that settings, docs and tests agree.
namespace env {
inline constexpr const char* ALLOW_INTEGRITY_REPAIR = "QUELVARN_ALLOW_INTEGRITY_REPAIR";
inline constexpr const char* ALLOW_SNAPSHOT_SALVAGE = "QUELVARN_ALLOW_SNAPSHOT_SALVAGE";
inline constexpr const char* ALLOW_WAL_SKIP = "QUELVARN_ALLOW_WAL_SKIP";
inline constexpr const char* AUTO_PREWARM_THRESHOLD_BYTES = "QUELVARN_AUTO_PREWARM_THRESHOLD_BYTES";
inline constexpr const char* CAPACITY_GROWTH = "QUELVARN_CAPACITY_GROWTH";
inline constexpr const char* DEFERRED_PHRASE_POOL = "QUELVARN_DEFERRED_PHRASE_POOL";
inline constexpr const char* DEFER_RECLAIM = "QUELVARN_DEFER_RECLAIM";
inline constexpr const char* DISABLE_AUTO_PREWARM = "QUELVARN_DISABLE_AUTO_PREWARM";
inline constexpr const char* DISABLE_MLOCK = "QUELVARN_DISABLE_MLOCK";
inline constexpr const char* DISABLE_PHRASE_RERANK = "QUELVARN_DISABLE_PHRASE_RERANK";
inline constexpr const char* DISABLE_TF_POSTINGS = "QUELVARN_DISABLE_TF_POSTINGS";
inline constexpr const char* ENABLE_WAND = "QUELVARN_ENABLE_WAND";
inline constexpr const char* FOLD_BALANCE = "QUELVARN_FOLD_BALANCE";
inline constexpr const char* FOLD_MIN_DELTA = "QUELVARN_FOLD_MIN_DELTA";
inline constexpr const char* MAX_CONTENT_BYTES = "QUELVARN_MAX_CONTENT_BYTES";
inline constexpr const char* MAX_FIELD_BYTES = "QUELVARN_MAX_FIELD_BYTES";
inline constexpr const char* MAX_DOCS_FILE_BYTES = "QUELVARN_MAX_DOCS_FILE_BYTES";
inline constexpr const char* MAX_SIDE_FILE_BYTES = "QUELVARN_MAX_SIDE_FILE_BYTES";
inline constexpr const char* MAX_OFFSET_SLOTS = "QUELVARN_MAX_OFFSET_SLOTS";
inline constexpr const char* MAX_SNAPSHOT_BYTES = "QUELVARN_MAX_SNAPSHOT_BYTES";
inline constexpr const char* MAX_WAL_BYTES = "QUELVARN_MAX_WAL_BYTES";
inline constexpr const char* MLOCK_MAX_BYTES = "QUELVARN_MLOCK_MAX_BYTES";
inline constexpr const char* PERSIST_FAIL_STAGE = "QUELVARN_PERSIST_FAIL_STAGE";
inline constexpr const char* PERSIST_WAL_THRESHOLD_BYTES = "QUELVARN_PERSIST_WAL_THRESHOLD_BYTES";
inline constexpr const char* PHRASE_RERANK_MULT = "QUELVARN_PHRASE_RERANK_MULT";
inline constexpr const char* PROC_LOCK_SLEEP_BACKOFF_US = "QUELVARN_PROC_LOCK_SLEEP_BACKOFF_US";
inline constexpr const char* PROC_LOCK_TIMEOUT_MS = "QUELVARN_PROC_LOCK_TIMEOUT_MS";
inline constexpr const char* REVERSE_REUSE_MAX_CAPACITY = "QUELVARN_REVERSE_REUSE_MAX_CAPACITY";
inline constexpr const char* VACUUM_DRAIN_MS = "QUELVARN_VACUUM_DRAIN_MS";
inline constexpr const char* VACUUM_FAIL_STAGE = "QUELVARN_VACUUM_FAIL_STAGE";
inline constexpr const char* VACUUM_IN_PLACE = "QUELVARN_VACUUM_IN_PLACE";
inline constexpr const char* WAL_BUFFER_BYTES = "QUELVARN_WAL_BUFFER_BYTES";
inline constexpr const char* WAL_FLUSHER_TICK_MS = "QUELVARN_WAL_FLUSHER_TICK_MS";
inline constexpr const char* WAL_SYNC_INTERVAL_MS = "QUELVARN_WAL_SYNC_INTERVAL_MS";
}  // namespace env

}  // namespace quelvarn
