// SPDX-License-Identifier: GPL-3.0-or-later
#include "signature/SignatureFiles.h"

#include "platform/posix/Files.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <utility>

namespace KelvoSignature {

namespace {

// Larger than any key or signature file minisign writes (a trusted comment
// holds at most 8 KiB).
constexpr std::size_t FileLimit = 16384;

// Reads key and signature files and turns a failed read into an ESignature with a readable reason.
// LoadPublicKey and LoadSignature both go through ReadKeyFile, which throws Reason's text when an
// error is set; Reason has KindOf describe the file when that error is EISDIR or EINVAL.
std::string KindOf(unsigned Type)
{
    if (S_ISDIR(Type))
        return "it is a directory";
    if (S_ISFIFO(Type))
        return "it is a FIFO, not a regular file";
    if (S_ISSOCK(Type))
        return "it is a socket, not a regular file";
    // Whatever the tests above leave ends here, even a regular file's type.
    return "it is a device, not a regular file";
}

std::string Reason(const TSmallFile& File)
{
    switch (File.Error) {
    case ENOENT: return "there is no such file";
    case EISDIR:
    case EINVAL: return KindOf(File.Type);
    case EFBIG: return "it is longer than " + std::to_string(FileLimit) + " bytes, more than a key or signature";
    default: return std::strerror(File.Error);
    }
}

}  // namespace

std::string SignaturePathFor(const std::string& Path) { return Path + ".minisig"; }

std::string ReadKeyFile(const std::string& Path)
{
    TSmallFile file = ReadSmallFile(Path, FileLimit);
    if (file.Error != 0)
        throw ESignature(Reason(file));
    // Bytes is a member, so a plain return would copy it.
    return std::move(file.Bytes);
}

TPublicKey LoadPublicKey(const std::string& Path) { return ParsePublicKey(ReadKeyFile(Path)); }

TSignature LoadSignature(const std::string& Path) { return ParseSignature(ReadKeyFile(Path)); }

}  // namespace KelvoSignature
