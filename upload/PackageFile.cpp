// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/PackageFile.h"

#include "platform/posix/Files.h"
#include "upload/Protocol.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace KelvoUpload {

namespace {

// The description in the Length bytes at First: cut before the first NUL.
std::string DescriptionBytes(const char* First, std::size_t Length)
{
    const void* nul = std::memchr(First, '\0', Length);
    return std::string(First, nul ? static_cast<const char*>(nul) - First : Length);
}

// The description of the open File; false with errno set when it cannot be
// read (a file that ends before 262144 has an empty one).
bool ReadDescriptionOf(TFileHandle& File, std::string& Description)
{
    std::array<char, DescriptionSize> bytes;
    const long long got = File.ReadAt(bytes.data(), bytes.size(), DescriptionOffset);
    if (got < 0)
        return false;
    Description = DescriptionBytes(bytes.data(), static_cast<std::size_t>(got));
    return true;
}

// The description of the package at Path, as the package list shows it.
std::string DescriptionOf(const std::string& Path, TFileHandle::TKind Kind)
{
    TFileHandle file = TFileHandle::OpenRead(Path, Kind);
    std::string description;
    if (!file || !ReadDescriptionOf(file, description))
        return {};
    return description;
}

// Reads from File at 0 to its end into Bytes, at most WholePackageLimit of
// them; false with errno set (EFBIG for more). Size is the file's size when
// it was opened: the buffer is made that big (and a byte more, to see the end
// there) at once, so a file that keeps its size is read in one piece, with
// no buffer grown and copied.
bool ReadToEnd(TFileHandle& File, std::int64_t Size, std::vector<unsigned char>& Bytes)
{
    constexpr std::size_t Chunk = 1 << 16;  // what more is read at a time when the file grew
    std::size_t room = static_cast<std::size_t>(std::clamp<std::int64_t>(Size, 0, WholePackageLimit)) + 1;
    Bytes.resize(room);
    std::size_t had = 0;
    for (;;) {
        const std::size_t want = room - had;
        const long long got = File.ReadAt(Bytes.data() + had, want, static_cast<std::int64_t>(had));
        if (got < 0)
            return false;
        had += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < want) {  // a read stops early only at the end
            Bytes.resize(had);
            return true;
        }
        if (had == room) {
            if (static_cast<std::int64_t>(had) > WholePackageLimit) {
                errno = EFBIG;
                return false;
            }
            room += Chunk;
            Bytes.resize(room);
        }
    }
}

// Reads what Part asks of the open File into Package; false with errno set.
bool ReadParts(TFileHandle& File, TPackagePart Part, TPackageContent& Package)
{
    if (Part == TPackagePart::Whole) {
        if (!ReadToEnd(File, Package.FileSize, Package.Bytes))
            return false;
        const std::size_t length = Package.Bytes.size();
        if (static_cast<std::int64_t>(length) > DescriptionOffset) {
            const auto* first = reinterpret_cast<const char*>(Package.Bytes.data()) + DescriptionOffset;
            Package.Description =
                DescriptionBytes(first, std::min(DescriptionSize, length - static_cast<std::size_t>(DescriptionOffset)));
        }
        Package.SizeDiffers = static_cast<std::int64_t>(length) != Package.FileSize;
        return true;
    }
    Package.Bytes.resize(Protocol::ImageLimit);
    const long long got = File.ReadAt(Package.Bytes.data(), Package.Bytes.size(), 0);
    if (got < 0)
        return false;
    Package.Bytes.resize(static_cast<std::size_t>(got));
    Package.SizeDiffers = got != std::min<std::int64_t>(Package.FileSize, static_cast<std::int64_t>(Protocol::ImageLimit));
    return ReadDescriptionOf(File, Package.Description);
}

}  // namespace

std::span<const unsigned char> TPackageContent::Image() const
{
    return std::span<const unsigned char>(Bytes).first(std::min<std::size_t>(Bytes.size(), Protocol::ImageLimit));
}

namespace {

// The package at Path opened as every read opens it, its size and identity
// noted in Package; on failure, Package.Error says why and the file is
// closed.
TFileHandle OpenPackage(const std::string& Path, TFileHandle::TLock Lock, TPackageContent& Package)
{
    TFileHandle file = TFileHandle::OpenRead(Path, TFileHandle::TKind::Check, Lock);
    if (!file) {
        Package.Error = file.Error();
        return file;
    }
    const std::optional<TFileStamp> stamp = file.Stamp();
    const std::optional<TFileId> id = file.Id();
    if (!stamp || !id) {
        Package.Error = errno;
        return TFileHandle();
    }
    Package.FileSize = stamp->Size;
    Package.Id = *id;
    return file;
}

}  // namespace

TPackageContent ReadPackage(const std::string& Path, TPackagePart Part, TFileHandle::TLock Lock)
{
    TPackageContent package;
    package.Part = Part;
    TFileHandle file = OpenPackage(Path, Lock, package);
    if (!file)
        return package;
    if (!ReadParts(file, Part, package))
        package.Error = errno;
    else if (package.SizeDiffers)
        package.Error = EIO;
    return package;
}

TPackageContent ReadPackagePieces(const std::string& Path, const TPackagePiece& Piece, TFileHandle::TLock Lock)
{
    TPackageContent package;
    package.Part = TPackagePart::Whole;
    TFileHandle file = OpenPackage(Path, Lock, package);
    if (!file)
        return package;
    std::array<unsigned char, 1 << 16> buffer;
    std::int64_t had = 0;
    for (;;) {
        const long long got = file.ReadAt(buffer.data(), buffer.size(), had);
        if (got < 0) {
            package.Error = errno;
            return package;
        }
        had += got;
        if (had > WholePackageLimit) {
            package.Error = EFBIG;
            return package;
        }
        if (got > 0)
            Piece(std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(got)));
        if (static_cast<std::size_t>(got) < buffer.size())  // a read stops early only at the end
            break;
    }
    package.SizeDiffers = had != package.FileSize;
    if (package.SizeDiffers) {
        // What was read, for the reason's count alone.
        package.Error = EIO;
        package.Bytes.resize(static_cast<std::size_t>(had));
    }
    return package;
}

std::string SizeDiffersReason(const TPackageContent& Package)
{
    // An image read stops at 32768: the file may hold more.
    const bool imageFull = Package.Part == TPackagePart::ImageAndDescription && Package.Bytes.size() == Protocol::ImageLimit;
    return "its size is " + std::to_string(Package.FileSize) + " bytes, but it reads as " +
           std::to_string(Package.Bytes.size()) + (imageFull ? " or more" : "") +
           "; a package must be a plain file that holds what its size tells";
}

bool IsPackageName(const std::string& Name)
{
    const std::size_t size = std::strlen(PackageExtension);
    if (Name.size() < size)
        return false;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(Name[Name.size() - size + i]);
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        if (lower != PackageExtension[i])
            return false;
    }
    return true;
}

std::vector<TPackageEntry> ListPackages(const std::string& Directory)
{
    std::vector<TPackageEntry> packages;
    const std::string prefix =
        Directory.empty() || Directory == "." ? std::string() : Directory + "/";
    for (const TDirEntry& entry : ListDirectory(Directory)) {
        if (!entry.RegularFile || entry.Name.front() == '.' || !IsPackageName(entry.Name))
            continue;
        // The listing has told a regular file already; a pipe put in its place
        // since then cannot stop the program (opening never waits, and reading
        // it at an offset fails) and gives an empty description.
        const std::string description =
            DescriptionOf(prefix + entry.Name, TFileHandle::TKind::KnownRegular);
        packages.push_back({entry.Name, description});
    }
    return packages;
}

}  // namespace KelvoUpload
