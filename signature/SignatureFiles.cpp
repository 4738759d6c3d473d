// SPDX-License-Identifier: GPL-3.0-or-later
#include "signature/SignatureFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KelvoSignature {

namespace {

// Larger than any key or signature file minisign writes (a trusted comment
// holds at most 8 KiB).
constexpr std::size_t FileLimit = 16384;

std::string KindOf(mode_t Mode)
{
    if (S_ISDIR(Mode))
        return "it is a directory";
    if (S_ISFIFO(Mode))
        return "it is a FIFO, not a regular file";
    if (S_ISSOCK(Mode))
        return "it is a socket, not a regular file";
    return "it is a device, not a regular file";
}

std::string Reason(int Error)
{
    return Error == ENOENT ? "there is no such file" : std::strerror(Error);
}

}  // namespace

std::string SignaturePathFor(const std::string& Path) { return Path + ".minisig"; }

std::string ReadSmallFile(const std::string& Path)
{
    const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        throw ESignature(Reason(errno));
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = errno;
        close(fd);
        throw ESignature(info.st_mode == 0 ? Reason(error) : KindOf(info.st_mode));
    }
    std::string text(FileLimit + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t done = read(fd, text.data() + got, text.size() - got);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0) {
            const int error = errno;
            close(fd);
            throw ESignature(Reason(error));
        }
        if (done == 0)
            break;
        got += static_cast<std::size_t>(done);
    }
    close(fd);
    if (got > FileLimit)
        throw ESignature("it is longer than " + std::to_string(FileLimit) + " bytes, more than a key or signature");
    text.resize(got);
    return text;
}

TPublicKey LoadPublicKey(const std::string& Path) { return ParsePublicKey(ReadSmallFile(Path)); }

TSignature LoadSignature(const std::string& Path) { return ParseSignature(ReadSmallFile(Path)); }

}  // namespace KelvoSignature
