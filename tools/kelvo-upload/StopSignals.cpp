// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/StopSignals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace KelvoUpload {

namespace {

std::atomic<int> Signal{0};
int Pipe[2] = {-1, -1};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

void OnStopSignal(int Number)
{
    const int saved = errno;
    int expected = 0;
    Signal.compare_exchange_strong(expected, Number);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(Pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool InstallStopSignals()
{
    if (pipe2(Pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed output ends in a write error, not in death by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

const std::atomic<int>& StopSignal() { return Signal; }

int StopWakeFd() { return Pipe[0]; }

}  // namespace KelvoUpload
