// File-system utilities shared by the whole core: owned descriptors, crash-safe whole-file
// replacement, directory syncs, length probes, the checkpoint's fault-injection hook and the
// default memory-lock budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/error.h"

namespace quelvarn {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// "dir/name" (no separator is added when `dir` already ends in '/').
std::string path_join(std::string_view dir, std::string_view name);
// The path without its last component; empty when there is none.
std::string path_parent(std::string_view path);
// The temporary name used while a file is replaced atomically: the extension replaced by
// "tmp", or ".tmp" appended when the name has none (a lone leading dot is not one).
std::string temp_path_for(std::string_view path);

// Writes all of `bytes` at the descriptor's position, retrying interrupted calls; a write that
// makes no progress is a WriteZero error with `zero_message`. `written`, when given, receives
// how many bytes reached the file, also when it fails.
Status write_all_fd(int fd, std::string_view bytes, size_t* written = nullptr,
                    const char* zero_message = "failed to write whole buffer");
// Current length of the open file.
Result<uint64_t> fd_len(int fd);

// fsync / fdatasync, retried while interrupted.
Status fsync_fd(int fd);
Status fdatasync_fd(int fd);

// Write to a temporary name, fsync, rename over `path`, fsync the directory. A reader sees
// either the old file or the whole new one.
Status atomic_write_bytes(const std::string& path, std::string_view bytes);
// fsync the directory holding `path`, so that a rename or a new name in it is durable.
Status sync_parent_dir(const std::string& path);
// Length of the file at `path`; 0 when it does not exist.
Result<uint64_t> file_len_at(const std::string& path);
// The checkpoint's fault-injection hook: an interrupted-kind error when
// QUELVARN_PERSIST_FAIL_STAGE names `stage` (trimmed, ASCII case ignored).
Status maybe_persist_fail(std::string_view stage);
// Half of the machine's memory from /proc/meminfo, or 1 GiB when it cannot be read.
uint64_t default_mlock_budget_bytes();
// The same computation over a given meminfo text (nullopt = unreadable).
uint64_t mlock_budget_from_meminfo(const std::optional<std::string>& meminfo);
// Whether the stage named by `value` (trimmed, ASCII case ignored) is `stage`.
bool stage_matches(std::string_view value, std::string_view stage);

}  // namespace quelvarn
