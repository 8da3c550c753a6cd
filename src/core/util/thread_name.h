// Naming the background threads so they can be told apart in ps, /proc and debuggers.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pthread.h>

namespace quelvarn {

// Names the calling thread. The kernel keeps at most 15 bytes of a name; a longer one is cut
// to fit rather than left unnamed.
inline void set_current_thread_name(const char* name) {
    if (::pthread_setname_np(::pthread_self(), name) == ERANGE) {
        char shortened[16] = {};
        std::memcpy(shortened, name, std::min(std::strlen(name), sizeof shortened - 1));
        ::pthread_setname_np(::pthread_self(), shortened);
    }
}

}  // namespace quelvarn
