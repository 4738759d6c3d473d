// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/Clock.h"

namespace KelvoUpload {

namespace {

class TSteadyClock : public TClock {
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

TClock& SteadyClock()
{
    // Built on the first call, which C++ makes thread-safe; every caller then shares this one
    // object.
    static TSteadyClock clock;
    return clock;
}

}  // namespace KelvoUpload
