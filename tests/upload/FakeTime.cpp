// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/upload/FakeTime.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace UploadTest {

// Drives upload loops without real waits or a network. SleepFor runs the test's hook and leaves
// the time alone; SleptUntil is what moves it. On the link, Send queues the scripted answer,
// Receive and DiscardQueued take answers out, and each of them ends a change of the queue with
// Signal, so that the descriptor agrees with it.
std::chrono::nanoseconds TFakeClock::SleepFor(TimePoint) const
{
    if (BeforeSleep)
        BeforeSleep();
    return std::chrono::nanoseconds(0);
}

// A due time already past leaves the clock where it is; it never runs backwards.
void TFakeClock::SleptUntil(TimePoint Due) { Time = std::max(Time, Due); }

TScriptedLink::TScriptedLink(TAnswer Answer)
    : Answer(std::move(Answer)), FEvent(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

TScriptedLink::~TScriptedLink()
{
    if (FEvent >= 0)
        close(FEvent);
}

void TScriptedLink::Open(const std::optional<unsigned>& Address)
{
    ++Opens;
    if (OpenError) {
        ReportError(*OpenError);
        return;
    }
    FActive = true;
    // The link stays active all the same, and later sends are accepted.
    if (!Address)
        ReportError(EDESTADDRREQ);
}

void TScriptedLink::Close()
{
    // The eventfd stays open until the destructor, so the link can be opened again.
    FActive = false;
    FQueue.clear();
    Signal();
}

int TScriptedLink::Send(const void* Data, int Len)
{
    if (!FActive) {
        ReportError(ENOTSOCK);
        return -1;
    }
    const std::string datagram(static_cast<const char*>(Data), static_cast<std::size_t>(Len));
    Sent.push_back(datagram);
    if (Record != nullptr)
        Record->push_back(datagram);
    // Sent already holds this datagram, hence the 1 taken off: the first has index 0.
    if (Answer)
        if (std::optional<std::string> answer = Answer(datagram, static_cast<int>(Sent.size()) - 1))
            FQueue.push_back(*answer);
    Signal();
    return Len;
}

bool TScriptedLink::ReplyQueued() { return !FQueue.empty() && FQueue.front().size() == 1; }

int TScriptedLink::Receive(void* Data, int Len)
{
    // A datagram longer than Len stays queued, so the next call meets it again.
    if (FQueue.empty() || static_cast<int>(FQueue.front().size()) > Len) {
        ReportError(FQueue.empty() ? EWOULDBLOCK : EMSGSIZE);
        return -1;
    }
    const std::string datagram = FQueue.front();
    FQueue.pop_front();
    std::memcpy(Data, datagram.data(), datagram.size());
    Signal();
    return static_cast<int>(datagram.size());
}

int TScriptedLink::DiscardQueued()
{
    const int dropped = static_cast<int>(FQueue.size());
    FQueue.clear();
    Signal();
    return dropped;
}

void TScriptedLink::Signal()
{
    // The counter is 1 while a datagram waits, 0 otherwise.
    std::uint64_t value = 0;
    // A read resets the counter to 0; the next one fails at once, as the descriptor is
    // non-blocking, and ends the loop.
    while (read(FEvent, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
    }
    if (!FQueue.empty()) {
        value = 1;
        (void)!write(FEvent, &value, sizeof value);
    }
}

}  // namespace UploadTest
