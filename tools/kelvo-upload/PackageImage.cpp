// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/PackageImage.h"

#include "platform/posix/Files.h"
#include "upload/UploadPlan.h"
#include "upload/Protocol.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace KelvoUpload {

TRunFile::~TRunFile()
{
    if (FFd >= 0)
        close(FFd);
}

TRunFile::TRunFile(TRunFile&& Other) noexcept : FFd(std::exchange(Other.FFd, -1)) {}

TRunFile& TRunFile::operator=(TRunFile&& Other) noexcept
{
    if (this != &Other) {
        if (FFd >= 0)
            close(FFd);
        FFd = std::exchange(Other.FFd, -1);
    }
    return *this;
}

std::string TRunFile::Path() const { return "/proc/self/fd/" + std::to_string(FFd); }

bool TPackageImage::Load(const std::string& Path, std::string& Error)
{
    TFileHandle file = TFileHandle::OpenRead(Path);
    if (!file) {
        Error = std::strerror(file.Error());
        if (file.Error() == EWOULDBLOCK)
            Error = "another program (a loader?) holds it open";
        return false;
    }
    FBytes.assign(Protocol::ImageLimit, 0);
    const long long got = file.Read(FBytes.data(), FBytes.size());
    if (got < 0) {
        Error = std::strerror(file.Error());
        return false;
    }
    FBytes.resize(static_cast<std::size_t>(got));
    return true;
}

int TPackageImage::Blocks() const
{
    return PlanUpload(static_cast<std::int64_t>(FBytes.size())).Blocks;
}

TRunFile TPackageImage::MakeRunFile() const
{
    TRunFile none;
    const int fd = memfd_create("kelvo-upload-image", MFD_CLOEXEC);
    if (fd < 0)
        return none;
    TRunFile file(fd);
    std::size_t done = 0;
    while (done < FBytes.size()) {
        const ssize_t n = write(fd, FBytes.data() + done, FBytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return none;
        done += static_cast<std::size_t>(n);
    }
    return file;
}

}  // namespace KelvoUpload
