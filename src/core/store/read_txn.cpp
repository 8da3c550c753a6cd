// Read transactions over a pinned snapshot.
#include "core/store/read_txn.h"

#include "core/store/store.h"

namespace quelvarn {

// The generation is loaded after `vacuum_generation_` is set because that member is declared
// first; every later call compares against this value, so any vacuum from here on leaves the
// transaction stale.
ReadTxn::ReadTxn(std::shared_ptr<CoreCell> core, std::shared_ptr<const Snapshot> snapshot, ActiveReader open_reader,
                 std::shared_ptr<std::atomic<uint64_t>> vacuum_generation)
    : core_(std::move(core)),
      snapshot_(std::move(snapshot)),
      vacuum_generation_(std::move(vacuum_generation)),
      generation_at_begin_(vacuum_generation_->load()),
      open_reader_(std::move(open_reader)) {}

Result<ActiveReader> ReadTxn::lease() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Error::python(PyExc::ValueError, "read transaction is closed");
    if (vacuum_generation_->load() != generation_at_begin_) {
        return Error::python(PyExc::ValueError,
                             "read transaction is stale: the store was vacuumed and its ids renumbered");
    }
    // This adds a separate unit on the same counter, so the count stays raised for the whole call
    // even if `close` releases `open_reader_` on another thread meanwhile.
    return ActiveReader(open_reader_.counter());
}

void ReadTxn::close() {
    std::lock_guard<std::mutex> lk(mu_);
    // A repeated close returns here, so the shared counter drops only once.
    if (closed_) return;
    closed_ = true;
    open_reader_.release();
}

Result<uint64_t> ReadTxn::count() {
    // The lease is kept in a named local, so the reader count covers the query until return.
    QV_ASSIGN_OR_RETURN(ActiveReader lease_held, lease());
    return snapshot_->count();
}

Result<std::vector<ResultRow>> ReadTxn::search(SearchKind kind, const SearchArgs& args,
                                               const std::optional<std::string>& filter_text) {
    QV_ASSIGN_OR_RETURN(ActiveReader lease_held, lease());
    return run_search(kind, CoreRef{core_->lock, core_->index}, *snapshot_, args, filter_text);
}

}  // namespace quelvarn
