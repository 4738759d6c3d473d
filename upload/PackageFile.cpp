// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/PackageFile.h"

#include "platform/posix/Files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace {

std::string DescriptionOf(const std::string& Path, TFileHandle::TKind Kind)
{
    TFileHandle file = TFileHandle::OpenRead(Path, Kind);
    if (!file)
        return {};
    std::array<char, DescriptionSize> bytes;
    const long long got = file.ReadAt(bytes.data(), bytes.size(), DescriptionOffset);
    if (got <= 0)
        return {};
    const auto length = static_cast<std::size_t>(got);
    const void* nul = std::memchr(bytes.data(), '\0', length);
    return std::string(bytes.data(), nul ? static_cast<const char*>(nul) - bytes.data() : length);
}

}  // namespace

std::string ReadDescription(const std::string& Path)
{
    return DescriptionOf(Path, TFileHandle::TKind::Check);
}

bool ReadWholePackage(TFileHandle& File, std::vector<unsigned char>& Bytes)
{
    Bytes.clear();
    constexpr std::size_t Chunk = 1 << 16;
    for (;;) {
        const std::size_t had = Bytes.size();
        if (static_cast<std::int64_t>(had) > WholePackageLimit) {
            errno = EFBIG;
            return false;
        }
        Bytes.resize(had + Chunk);
        const long long got = File.ReadAt(Bytes.data() + had, Chunk, static_cast<std::int64_t>(had));
        if (got < 0) {
            errno = File.Error() != 0 ? File.Error() : errno;
            return false;
        }
        Bytes.resize(had + static_cast<std::size_t>(got));
        if (got == 0)
            return true;
    }
}

std::string DescriptionIn(const std::vector<unsigned char>& PackageBytes)
{
    if (static_cast<std::int64_t>(PackageBytes.size()) <= DescriptionOffset)
        return {};
    const auto* first = reinterpret_cast<const char*>(PackageBytes.data()) + DescriptionOffset;
    const std::size_t length =
        std::min(DescriptionSize, PackageBytes.size() - static_cast<std::size_t>(DescriptionOffset));
    const void* nul = std::memchr(first, '\0', length);
    return std::string(first, nul ? static_cast<const char*>(nul) - first : length);
}

std::string EntryText(const std::string& FileName, const std::string& Description)
{
    return FileName + " - " + Description;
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
        packages.push_back({entry.Name, EntryText(entry.Name, description)});
    }
    return packages;
}
