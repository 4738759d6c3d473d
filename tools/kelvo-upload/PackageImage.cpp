// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/PackageImage.h"

#include "platform/posix/Files.h"
#include "upload/PackageFile.h"
#include "upload/UploadPlan.h"
#include "upload/Protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <sys/stat.h>

namespace KelvoUpload {

namespace {
constexpr std::chrono::seconds LockWait{2};
}  // namespace

bool TPackageImage::Load(const std::string& Path, std::string& Error)
{
    // A FIFO or a device could keep the read waiting, a directory has no
    // image: only a regular file is a package.
    struct stat info{};
    if (stat(Path.c_str(), &info) != 0) {
        Error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        Error = S_ISDIR(info.st_mode) ? "it is a directory" : "it is not a regular file";
        return false;
    }
    // Another kelvo-upload reading the same package holds its lock for a few
    // milliseconds: wait for it a while. A loader uploading it holds it for
    // its whole run, and is still named after the wait.
    TFileHandle file = TFileHandle::OpenRead(Path);
    const auto giveUp = std::chrono::steady_clock::now() + LockWait;
    while (!file && file.Error() == EWOULDBLOCK && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        file = TFileHandle::OpenRead(Path);
    }
    if (!file) {
        Error = std::strerror(file.Error());
        if (file.Error() == EWOULDBLOCK)
            Error = "another program (a loader?) holds it open";
        return false;
    }
    // The whole file, once: its signature is checked on these bytes, and
    // the image sent is their start.
    if (!ReadWholePackage(file, FBytes)) {
        Error = errno == EFBIG ? "it is longer than " + std::to_string(WholePackageLimit) + " bytes, which no package is"
                               : std::string(std::strerror(errno));
        return false;
    }
    return true;
}

std::span<const unsigned char> TPackageImage::Bytes() const
{
    return std::span<const unsigned char>(FBytes).first(std::min<std::size_t>(FBytes.size(), Protocol::ImageLimit));
}

std::string TPackageImage::Description() const { return DescriptionIn(FBytes); }

int TPackageImage::Blocks() const
{
    return PlanUpload(static_cast<std::int64_t>(Bytes().size())).Blocks;
}

}  // namespace KelvoUpload
