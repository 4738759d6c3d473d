// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/StopSignals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace KelvoUploadTool {

namespace {

// Keeps the first stop signal's number for polling and wakes waiters through a pipe. Until
// InstallStopSignals has made the pipe, StopWakeFd gives -1.
volatile std::sig_atomic_t Signal = 0;
int Pipe[2] = {-1, -1};

void OnStopSignal(int Number)
{
    // write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    if (Signal == 0)
        Signal = Number;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(Pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool InstallStopSignals()
{
    // The pipe comes before the handlers, so that they have a descriptor to write to. Nonblocking,
    // because a full pipe would otherwise hold up the handler.
    if (pipe2(Pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Each of the three blocks the others in its thread while the handler runs.
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, number);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // A closed output ends in a write error, not in death by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

int StopSignal() { return Signal; }

int StopWakeFd() { return Pipe[0]; }

}  // namespace KelvoUploadTool
