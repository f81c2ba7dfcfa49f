// Runs a piece of test code that might block forever in a child process
// with a deadline, so that a regression fails instead of hanging.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

inline constexpr int deadline_missed = INT_MIN;

// The body's result (-128 .. 127), or deadline_missed when it still ran after
// `seconds` or died by a signal.
template <class Body>
int run_with_deadline(Body body, unsigned seconds = 5)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        int result = body();
        std::fflush(nullptr);
        _exit(result & 0xff);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return deadline_missed;
    }
    return static_cast<signed char>(WEXITSTATUS(status));
}
