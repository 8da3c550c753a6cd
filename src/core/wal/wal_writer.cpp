// The buffered log writer, rollback and reset.
//
// Every descriptor here is opened with O_APPEND, so each write lands at the file's current
// end whatever another descriptor on the same file did; that is what lets rollback and
// reset swap descriptors without seeking.
#include "core/wal/wal_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <utility>

#include "core/util/fs.h"
#include "core/wal/wal_flusher.h"

namespace quelvarn {

namespace {

void mark_synced(SyncClock& clock) {
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock<std::shared_mutex> g(clock.lock);
    clock.last = now;
}

}  // namespace

WalWriter::WalWriter(UniqueFd fd, size_t capacity) : fd_(std::move(fd)), capacity_(capacity) {}

Status WalWriter::write_all(std::string_view bytes) {
    if (bytes.size() > capacity_ - buf_.size()) QV_TRY(flush_buffer());
    if (bytes.size() >= capacity_) {
        // Copying a chunk this large into the buffer would only delay the same write. The
        // flag is cleared by hand rather than by a scope guard on purpose: only a hand-over
        // that is abandoned by unwinding may leave it set.
        poisoned_ = true;
        Status st = write_all_fd(fd_.get(), bytes);
        poisoned_ = false;
        return st;
    }
    buf_.append(bytes);
    return Status::ok();
}

Status WalWriter::flush_buffer() {
    size_t written = 0;
    poisoned_ = true;
    Status st = write_all_fd(fd_.get(), buf_, &written, "failed to write the buffered data");
    poisoned_ = false;
    // What reached the file is no longer ours to write; the rest must stay first in line so
    // the file never gets bytes out of order.
    buf_.erase(0, written);
    return st;
}

Status WalWriter::sync_data() {
    QV_TRY(flush_buffer());
    return fdatasync_fd(fd_.get());
}

Result<uint64_t> WalWriter::logical_end() const {
    QV_ASSIGN_OR_RETURN(const uint64_t len, fd_len(fd_.get()));
    const uint64_t buffered = buf_.size();
    if (len > std::numeric_limits<uint64_t>::max() - buffered) return std::numeric_limits<uint64_t>::max();
    return len + buffered;
}

WalWriter::Parts WalWriter::into_parts() && {
    Parts p{std::move(fd_), std::move(buf_), poisoned_};
    buf_.clear();
    capacity_ = 0;
    poisoned_ = false;
    return p;
}

Result<WalWriter> open_wal_writer(const std::string& store_dir, size_t capacity) {
    const std::string path = path_join(store_dir, kWalFileName);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!fd.valid()) return Error::os(errno);
    return WalWriter(std::move(fd), capacity);
}

Result<WalWriter> open_readonly_wal_writer(const std::string& store_dir, size_t capacity) {
    // A reader must not create files in a directory a writer owns; it only needs some
    // descriptor to keep the writer slot uniform, so docs.bin stands in when there is no log.
    UniqueFd fd(::open(path_join(store_dir, kWalFileName).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) fd.reset(::open(path_join(store_dir, "docs.bin").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Error::os(errno);
    return WalWriter(std::move(fd), capacity);
}

Result<uint64_t> write_wal_record(WalWriter& writer, const WalEntryRef& entry) {
    QV_ASSIGN_OR_RETURN(const size_t n, wal_record_size(entry));
    QV_TRY(writer.append_built(n, [&](std::string& out) { append_wal_record(entry, out); }));
    return static_cast<uint64_t>(n);
}

Result<uint64_t> write_wal_record(WalWriter& writer, const WalEntry& entry) {
    return write_wal_record(writer, wal_entry_ref(entry));
}

Status rollback_wal_to(WalWriter& writer, uint64_t target, SyncClock& last_wal_sync, WalFlushTarget* flush_target) {
    // Give acknowledged bytes one more chance to reach the file; whatever is still buffered
    // afterwards is sorted out below, so the outcome itself does not matter here.
    (void)writer.flush_buffer();

    // After a failed hand-over nobody knows how far the old buffer got, so the writer
    // continues on a fresh buffer over a duplicate descriptor and the old buffer's content
    // is judged against the file's real length instead.
    const size_t capacity = writer.capacity();
    const int dup = ::fcntl(writer.fd(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return Error::os(errno);
    WalWriter::Parts old = std::move(writer).into_parts();
    writer = WalWriter(UniqueFd(dup), capacity);
    old.fd.reset();

    QV_ASSIGN_OR_RETURN(const uint64_t len, fd_len(writer.fd()));
    if (len < target) {
        // The file stops short of the target: the missing bytes were acknowledged by earlier
        // writes and are the front of the old buffer; what follows them is the failed write.
        const uint64_t missing = target - len;
        if (!old.poisoned && old.unflushed.size() >= missing) {
            QV_TRY(writer.write_all(std::string_view(old.unflushed).substr(0, static_cast<size_t>(missing))));
            if (flush_target != nullptr) {
                flush_target->pending.store(true);
                return Status::ok();
            }
            // Without a background target nobody would ever sync these acknowledged bytes,
            // so make them durable before reporting success.
            QV_TRY(writer.sync_data());
            mark_synced(last_wal_sync);
            return Status::ok();
        }
        return Error::io(ErrorKind::Other,
                         "WAL rolled back to byte " + std::to_string(target) + " but " + std::to_string(missing) +
                             " acknowledged bytes buffered before it could be neither flushed nor recovered; "
                             "records inside the sync interval may be lost");
    }
    if (len > target) {
        while (::ftruncate(writer.fd(), static_cast<off_t>(target)) != 0) {
            if (errno != EINTR) return Error::os(errno);
        }
    }
    QV_TRY(fdatasync_fd(writer.fd()));
    mark_synced(last_wal_sync);
    if (flush_target != nullptr) flush_target->pending.store(false);
    return Status::ok();
}

Status reset_wal_file_with_dir_sync(WalCell& wal, const std::string& store_dir, SyncClock& last_wal_sync,
                                    WalFlushTarget* flush_target, bool dir_sync) {
    std::unique_lock<std::shared_mutex> guard(wal.lock);
    QV_TRY(wal.writer.flush_buffer());
    // Best effort: the records are about to be discarded, and the truncation below is
    // synced on its own descriptor.
    (void)fsync_fd(wal.writer.fd());

    const std::string path = path_join(store_dir, kWalFileName);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!fd.valid()) return Error::os(errno);
    while (::ftruncate(fd.get(), 0) != 0) {
        if (errno != EINTR) return Error::os(errno);
    }
    QV_TRY(fsync_fd(fd.get()));
    wal.writer = WalWriter(std::move(fd), wal.writer.capacity());

    mark_synced(last_wal_sync);
    if (flush_target != nullptr) flush_target->pending.store(false);
    if (dir_sync) QV_TRY(sync_parent_dir(path));
    return Status::ok();
}

}  // namespace quelvarn
