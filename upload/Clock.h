// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's time: a monotonic clock it asks for "now". The real one is
// std::chrono::steady_clock; a test gives one of its own and moves it on.
#pragma once

#include <chrono>

class TClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~TClock() = default;
    virtual TimePoint Now() const = 0;
};

// The real clock, steady_clock.
const TClock& SteadyClock();
