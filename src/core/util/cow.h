// Copy-on-write over shared ownership.
//
// The writer's index and every published snapshot share bitmaps, lists and small maps through
// std::shared_ptr. Published values are never mutated: before changing a shared value the
// writer takes a private copy. Only the writer (under the index write lock) calls make_mut,
// so a use count of 1 means no snapshot can still reach the value.
#pragma once

#include <atomic>
#include <memory>

namespace quelvarn {

// Exclusive access to *p: creates the value when p is empty, copies it when another holder
// still shares it, and otherwise returns it in place.
template <class T>
T& make_mut(std::shared_ptr<T>& p) {
    if (!p) {
        p = std::make_shared<T>();
    } else if (p.use_count() != 1) {
        p = std::make_shared<T>(*p);
    } else {
        // A reader that just dropped its reference released it with acq_rel; pair that so
        // its last reads happen before our writes.
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *p;
}

}  // namespace quelvarn
