// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's time: a monotonic clock it asks for "now". The real one is
// std::chrono::steady_clock; a test gives one of its own and moves it on.
#pragma once

#include <chrono>

namespace KelvoUpload {

class TClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~TClock() = default;
    virtual TimePoint Now() const = 0;

    // A loop of its own (the many-run loop) sleeps on the host's time
    // until something is due on this clock: how long it may sleep for Due.
    // The real clock: the time left until then.
    virtual std::chrono::nanoseconds SleepFor(TimePoint Due) const { return Due - Now(); }
    // Such a sleep for Due ended with nothing arrived: a test's clock moves
    // on to Due here; the real one has got there by itself.
    virtual void SleptUntil(TimePoint) {}
};

// The real clock, steady_clock.
TClock& SteadyClock();

}  // namespace KelvoUpload
