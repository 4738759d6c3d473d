// SPDX-License-Identifier: GPL-3.0-or-later
// What an upload run tells its front end, and what the run's own loop needs
// of it. The run is given its inputs (TUploadRequest) and never asks for
// them; it raises events and never shows or plays anything itself. The
// window implements this with Qt; programs that drive runs from a loop of
// their own override only the events they want.
#pragma once

#include "upload/RunEnding.h"

#include <chrono>

namespace KelvoUpload {

class TUploadHost {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~TUploadHost() = default;

    // The replies taken so far in this run, as the progress bar counts them.
    virtual void SetProgress(int) {}
    // Whether a new upload may be started: not from the start of a run to
    // its clean-up.
    virtual void SetUploadEnabled(bool) {}

    // The link reported an error (the host's errno), from inside the failing
    // call; also outside a run.
    virtual void SocketError(int) {}
    // The link could not get a socket (the errno its open reported): nothing
    // this run sends can go out. The run goes on as the window's always has;
    // a driver of many runs may stop it.
    virtual void LinkUnavailable(int) {}
    // The password datagram was sent (or its send failed, as SocketError
    // told), and the wait after it begins.
    virtual void PasswordSent() {}
    // A run ends, before its clean-up; with NoFileSelected, Upload found no
    // package and no run begins (and no RunEnded follows).
    virtual void RunEnding(TRunEnding) {}
    // The run's clean-up is done: link closed, Upload enabled, file closed.
    virtual void RunEnded(TRunEnding) {}

    // Only TUploadSequence::Upload, the loop that runs a whole run, calls
    // these two: it lets pending events run before each step. Runs the
    // pending events and returns without waiting.
    virtual void ProcessMessages() {}
    // Sleeps until an event arrives, Fd becomes readable (-1: no descriptor)
    // or Deadline passes, then runs what arrived. By default a plain poll().
    virtual void WaitForActivity(int Fd, Clock::time_point Deadline);
};

}  // namespace KelvoUpload
