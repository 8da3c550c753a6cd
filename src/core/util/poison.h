// The poisoned state of a handle, shared by the handle and its background sync target.
//
// Once a reason is stored the handle is unusable for good: every store method fails with
// RecoveryRequiredError carrying the reason. The first reason is kept.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/util/error.h"

namespace quelvarn {

class PoisonCell {
public:
    void poison(std::string reason) {
        std::lock_guard<std::mutex> g(mu_);
        if (!reason_) reason_ = std::move(reason);
    }
    // The reason that explains the handle's state now, in place of any earlier one (a vacuum
    // that failed after its commit point says what a reopen does).
    void poison_replacing(std::string reason) {
        std::lock_guard<std::mutex> g(mu_);
        reason_ = std::move(reason);
    }
    std::optional<std::string> reason() const {
        std::lock_guard<std::mutex> g(mu_);
        return reason_;
    }
    // RecoveryRequiredError with the reason when poisoned.
    Status ensure_healthy() const {
        std::lock_guard<std::mutex> g(mu_);
        if (reason_) return Error::python(PyExc::RecoveryRequiredError, *reason_);
        return Status::ok();
    }

private:
    mutable std::mutex mu_;
    std::optional<std::string> reason_;
};

}  // namespace quelvarn
