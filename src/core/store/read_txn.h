// Read transactions: one published snapshot pinned across many queries.
//
// A transaction never takes the cross-process lock, so it neither waits for writes nor delays
// them; it reads document text through the writer's index under its read lock. While open it
// counts once in the handle's `active_readers`, which makes a vacuum (which renumbers ids)
// wait; a transaction that outlives a vacuum anyway refuses to answer instead of serving ids
// that now name other documents.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/mvcc/snapshot.h"
#include "core/search/search.h"
#include "core/util/error.h"

namespace quelvarn {

struct CoreCell;
enum class SearchKind;

// One unit in a shared reader counter, released on destruction (or by `release`).
class ActiveReader {
public:
    ActiveReader() = default;
    explicit ActiveReader(std::shared_ptr<std::atomic<uint64_t>> counter) : counter_(std::move(counter)) {
        counter_->fetch_add(1);
    }
    ActiveReader(ActiveReader&& o) noexcept : counter_(std::move(o.counter_)) {}
    ActiveReader& operator=(ActiveReader&& o) noexcept {
        if (this != &o) {
            release();
            counter_ = std::move(o.counter_);
        }
        return *this;
    }
    ActiveReader(const ActiveReader&) = delete;
    ~ActiveReader() { release(); }

    void release() {
        if (counter_) {
            counter_->fetch_sub(1);
            counter_.reset();
        }
    }
    bool held() const { return counter_ != nullptr; }
    const std::shared_ptr<std::atomic<uint64_t>>& counter() const { return counter_; }

private:
    std::shared_ptr<std::atomic<uint64_t>> counter_;
};

class ReadTxn {
public:
    ReadTxn(std::shared_ptr<CoreCell> core, std::shared_ptr<const Snapshot> snapshot, ActiveReader open_reader,
            std::shared_ptr<std::atomic<uint64_t>> vacuum_generation);

    // Live documents of the pinned snapshot.
    Result<uint64_t> count();
    Result<std::vector<ResultRow>> search(SearchKind kind, const SearchArgs& args,
                                          const std::optional<std::string>& filter_text);
    // Idempotent; the snapshot stays referenced until the object goes away.
    void close();

private:
    // Refuses on a closed or stale transaction; otherwise counts one more active reader for
    // the duration of one call.
    Result<ActiveReader> lease();

    std::shared_ptr<CoreCell> core_;
    std::shared_ptr<const Snapshot> snapshot_;
    std::shared_ptr<std::atomic<uint64_t>> vacuum_generation_;
    uint64_t generation_at_begin_;
    std::mutex mu_;
    ActiveReader open_reader_;  // released by close
    bool closed_ = false;
};

}  // namespace quelvarn
