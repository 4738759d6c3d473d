// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/UploadHost.h"

#include <poll.h>
#include <time.h>

namespace KelvoUpload {

void TUploadHost::WaitForActivity(int Fd, Clock::time_point Deadline)
{
    const auto left = Deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd watched{Fd, POLLIN, 0};
    // An interruption by a signal only ends the sleep early.
    ppoll(Fd >= 0 ? &watched : nullptr, Fd >= 0 ? 1 : 0, &timeout, nullptr);
}

}  // namespace KelvoUpload
