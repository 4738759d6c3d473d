// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/PackageImage.h"

#include "upload/UploadPlan.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

using KelvoUpload::PlanUpload;
using KelvoUpload::ReadPackage;
using KelvoUpload::SizeDiffersReason;
using KelvoUpload::TPackagePart;
using KelvoUpload::WholePackageLimit;

namespace KelvoUploadTool {

namespace {
constexpr std::chrono::seconds LockWait{2};
}  // namespace

bool TPackageImage::Load(const std::string& Path, std::string& Error)
{
    // Another kelvo-upload reading the same package holds its lock for a few
    // milliseconds: wait for it a while. A loader uploading it holds it for
    // its whole run, and is still named after the wait. The whole file is
    // read once: its signature is checked on these bytes, and the image sent
    // is their start.
    FPackage = ReadPackage(Path, TPackagePart::Whole);
    const auto giveUp = std::chrono::steady_clock::now() + LockWait;
    while (FPackage.Error == EWOULDBLOCK && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        FPackage = ReadPackage(Path, TPackagePart::Whole);
    }
    switch (FPackage.Error) {
    case 0: return true;
    case EISDIR: Error = "it is a directory"; break;
    case EINVAL: Error = "it is not a regular file"; break;
    case EWOULDBLOCK: Error = "another program (a loader?) holds it open"; break;
    case EFBIG: Error = "it is longer than " + std::to_string(WholePackageLimit) + " bytes, which no package is"; break;
    default: Error = FPackage.SizeDiffers ? SizeDiffersReason(FPackage) : std::strerror(FPackage.Error);
    }
    return false;
}

int TPackageImage::Blocks() const
{
    return PlanUpload(static_cast<std::int64_t>(Bytes().size())).Blocks;
}

}  // namespace KelvoUploadTool
