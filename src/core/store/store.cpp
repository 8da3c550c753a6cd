// Opening a store and the handle's lifecycle.
#include "core/store/store.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "core/util/fs.h"

namespace quelvarn {

Status create_dir_all(const std::string& path) {
    if (path.empty()) return Error::os(ENOENT);
    if (::mkdir(path.c_str(), 0777) == 0) return Status::ok();
    const int err = errno;
    struct stat st;
    // Already there (possibly made by another process a moment ago) is success.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::ok();
    if (err != ENOENT) return Error::os(err);
    const std::string parent = path_parent(path);
    if (parent.empty() || parent == path) return Error::os(err);
    QV_TRY(create_dir_all(parent));
    if (::mkdir(path.c_str(), 0777) == 0) return Status::ok();
    const int again = errno;
    if (again == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::ok();
    return Error::os(again);
}

Result<std::shared_ptr<Store>> Store::open(const OpenOptions& opts) {
    std::shared_ptr<Store> s(new Store());
    s->storage_path_ = opts.storage_path;
    s->settings_ = StoreSettings::resolve(opts);
    if (!opts.open_readonly_wal) QV_TRY(create_dir_all(opts.storage_path));
    QV_ASSIGN_OR_RETURN(CoreIndex index, CoreIndex::open(opts.storage_path, opts.open_readonly_wal));
    s->core_ = std::make_shared<CoreCell>();
    s->core_->index = std::move(index);
    s->last_wal_sync_ = std::chrono::steady_clock::now();
    return s;
}

Status Store::ensure_healthy() const { return poison_->ensure_healthy(); }

void Store::poison(std::string reason) { poison_->poison(std::move(reason)); }

std::optional<std::string> Store::poison_reason() const { return poison_->reason(); }

void Store::on_handle_drop() {
    const std::optional<std::string> reason = poison_reason();
    if (reason) {
        std::fprintf(stderr, "Quelvarn warning: closing poisoned handle: %s\n", reason->c_str());
        std::fflush(stderr);
    }
    // The log writer joins here: buffered bytes are flushed and synced before the handle
    // releases its members.
}

}  // namespace quelvarn
