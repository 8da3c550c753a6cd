// File-system utilities. Every failure returns the operating system's own error text; an
// interrupted fsync is retried rather than reported, because a signal is not a disk fault.
#include "core/util/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/util/env.h"

namespace quelvarn {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    // Closes the descriptor held before and takes over o's; o is left at -1.
    if (this != &o) reset(o.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string path_join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string path_parent(std::string_view path) {
    // Trailing separators do not start a new component.
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "a/b/" trims to "a/b" and gives "a"; "/x" and "/" give "/"; "x" has no separator and gives
    // an empty string.
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string temp_path_for(std::string_view path) {
    const size_t slash = path.rfind('/');
    const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    // Only a dot inside the last component, after its first byte, counts: "d/docs.bin" becomes
    // "d/docs.tmp", while "d.v/wal" and ".hidden" get ".tmp" appended.
    if (dot != std::string_view::npos && dot > name_start) {
        return std::string(path.substr(0, dot + 1)) + "tmp";
    }
    return std::string(path) + ".tmp";
}

Status fsync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return Error::os(errno);
    }
    return Status::ok();
}

Status fdatasync_fd(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return Error::os(errno);
    }
    return Status::ok();
}

Status write_all_fd(int fd, std::string_view bytes, size_t* written, const char* zero_message) {
    // At most this much per call: a single write of megabytes into the page cache measured
    // several times slower here than the same bytes in pieces of a few hundred kilobytes.
    constexpr size_t kPiece = size_t{256} << 10;
    // 600 KiB goes out as writes of 256, 256 and 88 KiB; a short write just advances `done`.
    size_t done = 0;
    Status st;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, std::min(kPiece, bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            st = Error::os(errno);
            break;
        }
        // A write that returns 0 would loop forever, so it ends the loop with WriteZero.
        if (n == 0) {
            st = Error::io(ErrorKind::WriteZero, zero_message);
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Set on every path, so a caller can tell how much of a failed write landed.
    if (written != nullptr) *written = done;
    return st;
}

Result<uint64_t> fd_len(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Error::os(errno);
    return static_cast<uint64_t>(st.st_size);
}

Status atomic_write_bytes(const std::string& path, std::string_view bytes) {
    const std::string tmp = temp_path_for(path);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return Error::os(errno);
    QV_TRY(write_all_fd(fd.get(), bytes));
    QV_TRY(fsync_fd(fd.get()));
    // release keeps the destructor from closing the descriptor again; an interrupted close is not
    // a failure, as the data was already fsynced.
    if (::close(fd.release()) != 0 && errno != EINTR) return Error::os(errno);
    // rename replaces `path` in one step; the parent sync that follows makes the new name itself
    // durable.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return Error::os(errno);
    return sync_parent_dir(path);
}

Status sync_parent_dir(const std::string& path) {
    std::string parent = path_parent(path);
    // A bare file name lives in the working directory; syncing "." keeps the same promise.
    if (parent.empty()) parent = ".";
    UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return Error::os(errno);
    return fsync_fd(fd.get());
}

Result<uint64_t> file_len_at(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        // A missing file reads as length 0, the same as an empty one; other stat failures are
        // errors.
        if (errno == ENOENT) return uint64_t{0};
        return Error::os(errno);
    }
    return static_cast<uint64_t>(st.st_size);
}

bool stage_matches(std::string_view value, std::string_view stage) {
    // Only `value` is trimmed; `stage` is compared as given. Case folding is ASCII-only and does
    // not depend on the locale: " Rename " matches "rename".
    value = trim_unicode_space(value);
    if (value.size() != stage.size()) return false;
    for (size_t i = 0; i < value.size(); ++i) {
        char a = value[i], b = stage[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

Status maybe_persist_fail(std::string_view stage) {
    // The variable is read on each call, so a test may set or clear it between checkpoints.
    const auto v = env_text(env::PERSIST_FAIL_STAGE);
    if (v && stage_matches(*v, stage)) {
        return Error::io(ErrorKind::Interrupted, "Injected persist failpoint at " + std::string(stage));
    }
    return Status::ok();
}

uint64_t mlock_budget_from_meminfo(const std::optional<std::string>& meminfo) {
    constexpr uint64_t kFallback = 1073741824ULL;
    if (!meminfo) return kFallback;
    std::istringstream in(*meminfo);
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view kPrefix = "MemTotal:";
        // Lines not starting with MemTotal: are skipped; the first one with a parsable number
        // decides.
        if (line.compare(0, kPrefix.size(), kPrefix) != 0) continue;
        std::istringstream fields(line.substr(kPrefix.size()));
        std::string field;
        if (!(fields >> field)) continue;
        // A leading plus is passed as an empty view so that parse_env_u64, which would accept it,
        // rejects it.
        const auto kb = parse_env_u64(field.front() == '+' ? std::string_view{} : std::string_view(field));
        if (!kb) continue;
        // Kilobytes to bytes, saturating at UINT64_MAX; MemTotal: 16384000 kB gives 16777216000
        // bytes and a budget of 8388608000.
        const uint64_t bytes = *kb > (UINT64_MAX / 1024) ? UINT64_MAX : *kb * 1024;
        return bytes / 2;
    }
    // No usable MemTotal line falls back to 1 GiB, like an unreadable file.
    return kFallback;
}

uint64_t default_mlock_budget_bytes() {
    std::ifstream f("/proc/meminfo");
    if (!f) return mlock_budget_from_meminfo(std::nullopt);
    std::ostringstream ss;
    ss << f.rdbuf();
    return mlock_budget_from_meminfo(ss.str());
}

}  // namespace quelvarn
