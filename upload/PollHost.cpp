// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/PollHost.h"

#include "upload/UploadSequence.h"
#include "upload/UploadWiring.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <time.h>

void TPollHost::Attach(TUploadSequence& Sequence, TUdpSocket& Link) { WireUpload(Sequence, Link, OnTimer); }

// Messages holds shown texts and beep marks in one list, so the marks are filtered out here and
// the texts keep their order.
std::vector<std::string> TPollHost::Errors() const
{
    std::vector<std::string> errors;
    for (const std::string& message : Messages)
        if (message != ExclamationMark && message != AsteriskMark)
            errors.push_back(message);
    return errors;
}

// The timer's state is left as it is.
void TPollHost::ClearRecord()
{
    Messages.clear();
    Progress = 0;
}

void TPollHost::SetProgress(int Position)
{
    Progress = Position;
    if (OnProgress)
        OnProgress(Position);
}

void TPollHost::ShowError(const std::string& Text)
{
    Messages.push_back(Text);
    if (OnShowError)
        OnShowError(Text);
}

void TPollHost::MessageBeep(unsigned Type)
{
    Messages.push_back(Type == 0x30 ? ExclamationMark : AsteriskMark);
}

void TPollHost::SetTimerEnabled(bool Enabled, std::chrono::milliseconds Interval)
{
    FTimerInterval = Interval;
    // Only a stopped timer gets a new due time. Set to 1000 ms while running with 300 ms left, it
    // still fires in 300 ms, then 1000 ms after that.
    if (Enabled && !FTimerEnabled)
        FTimerDue = Clock::now() + Interval;
    FTimerEnabled = Enabled;
}

void TPollHost::FireTimerIfDue()
{
    if (!FTimerEnabled || Clock::now() < FTimerDue)
        return;
    // Moved on before the call, so a restart from within OnTimer keeps its own due time. Counting
    // from the old due time avoids drift; missed periods fire one per call.
    FTimerDue += std::max(FTimerInterval, std::chrono::milliseconds(1));  // it repeats until disabled
    if (OnTimer)
        OnTimer();
}

void TPollHost::ProcessMessages()
{
    FireTimerIfDue();
    if (OnProcessMessages)
        OnProcessMessages();
}

void TPollHost::WaitForActivity(int Fd, Clock::time_point Deadline)
{
    Clock::time_point until = Deadline;
    // Sleeping past the timer's due time would fire it late.
    if (FTimerEnabled)
        until = std::min(until, FTimerDue);
    const auto left = until - Clock::now();
    if (left > Clock::duration::zero()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // 1.5 s left becomes 1 s and 500000000 ns.
        const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd watched[2];
        nfds_t count = 0;
        // With neither descriptor open, ppoll is a plain sleep until the timeout.
        for (const int fd : {Fd, WakeFd})
            if (fd >= 0)
                watched[count++] = pollfd{fd, POLLIN, 0};
        // An interruption by a signal only ends the sleep early.
        ppoll(count > 0 ? watched : nullptr, count, &timeout, nullptr);
    }
    // Runs even when the deadline has already passed.
    ProcessMessages();
}
