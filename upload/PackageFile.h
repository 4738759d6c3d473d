// SPDX-License-Identifier: GPL-3.0-or-later
// Firmware package files: "*.upg" files of a directory, the firmware image at
// offset 0 (at most its first 32768 bytes are ever sent) and a description of
// up to 256 bytes at offset 262144.
#pragma once

#include "platform/posix/Files.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace KelvoUpload {

constexpr std::int64_t DescriptionOffset = 262144;  // 0x40000
constexpr std::size_t DescriptionSize = 256;
constexpr const char* PackageExtension = ".upg";

// One entry of the package list: the file's name as the file system gives it,
// and the package's description: the bytes at 262144, up to 256 of them, cut
// before the first NUL (empty when the file cannot be opened or read, or ends
// before 262144). Each front end forms its
// own text of them; Upload opens the FileName, never a name read back out of
// a text.
struct TPackageEntry {
    std::string FileName;
    std::string Description;
};


// The most bytes a package may have to be read whole into memory (to check
// its signature over every byte); a package the loader writes has 262401.
constexpr std::int64_t WholePackageLimit = std::int64_t{64} << 20;

// What ReadPackage reads: the image an upload sends (the first 32768 bytes at
// most) and the description, or every byte (as a signature covers them).
enum class TPackagePart { ImageAndDescription, Whole };

// A package as ReadPackage read it.
struct TPackageContent {
    // 0 when it was read, else why not, as an errno value: the open's
    // (ENOENT, EACCES, ...), EISDIR for a directory, EINVAL for any other file
    // that is not a regular one (a pipe, device or socket, which is never
    // waited on), EWOULDBLOCK while another opener holds it, EFBIG for a whole
    // read of more than WholePackageLimit bytes, the read's, or EIO with
    // SizeDiffers.
    int Error = 0;
    // The file read as other bytes than its size tells (a file of /proc or
    // /sys, or one changed meanwhile): neither a plan from its size nor what
    // was read would hold. Bytes then holds what was read.
    bool SizeDiffers = false;
    std::vector<unsigned char> Bytes;  // the image, or every byte
    std::string Description;           // as the package list reads it
    std::int64_t FileSize = 0;         // its size when it was opened
    TFileId Id;                        // which file it was
    TPackagePart Part = TPackagePart::ImageAndDescription;  // what was read

    explicit operator bool() const { return Error == 0; }
    // The bytes an upload sends: the first 32768 at most.
    std::span<const unsigned char> Image() const;
};

// Reads the package at Path: only a regular file, opened as the loader opens
// it (read-only; with TLock::Exclusive allowing no other opener, with
// TLock::None also while a loader sends it), and every byte it is read for
// must be there as its size tells. Reads go on after a signal.
TPackageContent ReadPackage(const std::string& Path, TPackagePart Part,
                            TFileHandle::TLock Lock = TFileHandle::TLock::Exclusive);

// Reads every byte of the package at Path as ReadPackage(Path, Whole) does,
// with the same checks, but hands them to Piece a piece at a time through one
// buffer of fixed size instead of keeping them: Bytes and Description stay
// empty. For a reader that only digests the bytes (a signature's hash).
using TPackagePiece = std::function<void(std::span<const unsigned char>)>;
TPackageContent ReadPackagePieces(const std::string& Path, const TPackagePiece& Piece,
                                  TFileHandle::TLock Lock = TFileHandle::TLock::Exclusive);

// The reason a failed ReadPackage gives when the file's bytes are not its
// size: "its size is N bytes, but it reads as M; ...".
std::string SizeDiffersReason(const TPackageContent& Package);

// A name ending in ".upg", letters in any case.
bool IsPackageName(const std::string& Name);

// The packages of a directory, in the order in which the directory enumerates
// them and never sorted: every regular file with a package name, read-only
// ones included. Directories and hidden files (names starting with '.') are
// left out, and so is anything else that is not a plain file. An unreadable
// directory gives an empty list.
std::vector<TPackageEntry> ListPackages(const std::string& Directory = ".");

}  // namespace KelvoUpload
