// Copy-on-write over shared ownership.
//
// The writer's index and every published snapshot share bitmaps, lists and small maps through
// std::shared_ptr. Published values are never mutated: before changing a shared value the
// writer takes a private copy. Only the writer (under the index write lock) calls make_mut,
// so a use count of 1 means no snapshot can still reach the value.
#pragma once

#include <atomic>
#include <memory>

#if defined(__SANITIZE_THREAD__) && defined(__GLIBCXX__)
extern "C" void __tsan_acquire(void* addr);
#endif

namespace quelvarn {

// Whether `p` is the only reference to its value, so that the writer may change the value in
// place. Every other holder released its reference with an acq_rel decrement; the acquire fence
// pairs with it, so those holders' reads of the value happen before the writer's writes. Only
// the writer may ask: a count of 1 cannot rise again unless the asking thread copies `p`.
template <class T>
bool sole_owner(const std::shared_ptr<T>& p) {
    if (p.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
#if defined(__SANITIZE_THREAD__) && defined(__GLIBCXX__)
    // The thread sanitizer does not model fences: acquire the count the holders released, so
    // that it checks what the fence guarantees instead of reporting it. The control block of
    // this standard library starts with its virtual table pointer and the use count.
    struct Layout {
        const void* value;
        const void* const* control;
    };
    static_assert(sizeof(Layout) == sizeof(std::shared_ptr<T>));
    const Layout& l = reinterpret_cast<const Layout&>(p);
    __tsan_acquire(const_cast<void*>(static_cast<const void*>(l.control + 1)));
#endif
    return true;
}

// Exclusive access to *p: creates the value when p is empty, copies it when another holder
// still shares it, and otherwise returns it in place.
template <class T>
T& make_mut(std::shared_ptr<T>& p) {
    if (!p) {
        p = std::make_shared<T>();
    } else if (!sole_owner(p)) {
        p = std::make_shared<T>(*p);
    }
    return *p;
}

}  // namespace quelvarn
