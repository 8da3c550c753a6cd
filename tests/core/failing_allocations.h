// Allocations that fail on purpose, for tests of what running out of memory leaves behind.
// The test binary replaces the global operator new (failing_allocations.cpp); nothing fails
// until a test arms it, and then every C++ allocation from the chosen threads fails once the
// given number has succeeded, as it would once memory ran out.
#pragma once

namespace quelvarn::testing_support {

class FailingAllocations {
public:
    // `succeed` more allocations succeed, then every one throws std::bad_alloc. With
    // `other_threads_only` the thread arming it allocates as usual.
    FailingAllocations(long succeed, bool other_threads_only);
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
    // How many allocations have failed so far.
    static long failed();
};

}  // namespace quelvarn::testing_support
