// The test binary's global operator new and delete: malloc and free, unless a
// FailingAllocations is armed.
#include "failing_allocations.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

// g_armed gates everything; the other three matter only while it is set.
std::atomic<bool> g_armed{false};
std::atomic<long> g_remaining{0};
std::atomic<long> g_failed{0};
// The default id means that no thread is exempt.
std::atomic<std::thread::id> g_exempt{};

// Counts g_remaining down. With succeed 2, the first two armed allocations see 2 and 1 and
// succeed; the third sees 0 and fails, and so does every later one.
bool should_fail() {
    // Acquire pairs with the release store in the constructor, so a thread that sees the flag set
    // also sees the count and the exempt thread stored before it.
    if (!g_armed.load(std::memory_order_acquire)) return false;
    const std::thread::id exempt = g_exempt.load(std::memory_order_relaxed);
    if (exempt != std::thread::id() && std::this_thread::get_id() == exempt) return false;
    if (g_remaining.fetch_sub(1, std::memory_order_relaxed) > 0) return false;
    g_failed.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// A size of 0 becomes 1 so each call returns a distinct pointer. aligned_alloc needs a multiple of
// the alignment, so n 10 with align 64 asks for 64.
void* allocate(std::size_t n, std::size_t align) {
    if (should_fail()) throw std::bad_alloc();
    if (n == 0) n = 1;
    void* p = align <= alignof(std::max_align_t) ? std::malloc(n) : std::aligned_alloc(align, (n + align - 1) / align * align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// The nothrow forms turn both injected and real failures into nullptr.
void* allocate_nothrow(std::size_t n, std::size_t align) noexcept {
    try {
        return allocate(n, align);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

namespace quelvarn::testing_support {

// The count, the exempt thread and the failure tally are stored before arming, so no allocation
// sees the flag set with values left by an earlier instance.
FailingAllocations::FailingAllocations(long succeed, bool other_threads_only) {
    g_exempt.store(other_threads_only ? std::this_thread::get_id() : std::thread::id(), std::memory_order_relaxed);
    g_remaining.store(succeed, std::memory_order_relaxed);
    g_failed.store(0, std::memory_order_relaxed);
    g_armed.store(true, std::memory_order_release);
}

// Disarms only; g_failed keeps its value, so failed() still reads the total after the scope ends.
FailingAllocations::~FailingAllocations() { g_armed.store(false, std::memory_order_release); }

long FailingAllocations::failed() { return g_failed.load(std::memory_order_relaxed); }

}  // namespace quelvarn::testing_support

// Every form goes through allocate; an alignment of 0 means the plain malloc path.
void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_nothrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_nothrow(n, static_cast<std::size_t>(a));
}
// Memory from both malloc and aligned_alloc goes back through free, so every delete form does the
// same.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
