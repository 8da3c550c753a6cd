// A forked child for tests of fork and cross-process behaviour. No wait on a child is
// unbounded: a child that deadlocks fails its test instead of stalling the suite, and the
// child's alarm ends it should the parent be killed first.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quelvarn::testing_support {

using namespace std::chrono_literals;

inline constexpr auto kChildLimit = 10s;
inline constexpr unsigned kChildAlarmSeconds = 30;

// Runs `fn` in a child whose result becomes its exit status. Destruction kills and reaps a
// child that was never waited for, so an early ASSERT return leaves nothing behind.
class ForkedChild {
public:
    explicit ForkedChild(const std::function<int()>& fn) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        ::alarm(kChildAlarmSeconds);
        int code = 125;
        // Nothing may unwind out of here: the child would go on running the parent's suite.
        try {
            code = fn();
        } catch (...) {
        }
        ::_exit(code);
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;
    ~ForkedChild() {
        if (pid_ > 0) wait(0ms);
    }
    bool started() const { return pid_ > 0; }

    // "exit N" or "signal N"; a child still running after `limit` is killed and reported as
    // such. Waits at most once.
    std::string wait(std::chrono::milliseconds limit = kChildLimit) {
        if (pid_ <= 0) return "not started";
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int st = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        std::string out;
        if (r == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
            out = "killed: still running after " + std::to_string(limit.count()) + "ms";
        } else if (r < 0) {
            out = "waitpid failed";
        } else {
            out = WIFEXITED(st) ? "exit " + std::to_string(WEXITSTATUS(st)) : "signal " + std::to_string(WTERMSIG(st));
        }
        pid_ = -1;
        return out;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace quelvarn::testing_support
