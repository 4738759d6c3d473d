// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/UploadPlan.h"

#include "upload/Protocol.h"

#include <algorithm>

namespace KelvoUpload {

TUploadPlan PlanUpload(std::int64_t FileSize)
{
    const auto limit = static_cast<std::int64_t>(Protocol::ImageLimit);
    const auto block = static_cast<std::int64_t>(Protocol::BlockSize);
    TUploadPlan plan;
    plan.ImageBytes = std::clamp<std::int64_t>(FileSize, 0, limit);
    plan.Blocks = static_cast<int>((plan.ImageBytes + block - 1) / block);
    // The read after the last full block finds the end only while a block is
    // left to try it with.
    plan.EndDatagram = plan.Blocks < Protocol::BlockLimit;
    return plan;
}

}  // namespace KelvoUpload
