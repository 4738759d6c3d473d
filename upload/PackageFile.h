// SPDX-License-Identifier: GPL-3.0-or-later
// Firmware package files: "*.upg" files of a directory, the firmware image at
// offset 0 (at most its first 32768 bytes are ever sent) and a description of
// up to 256 bytes at offset 262144.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::int64_t DescriptionOffset = 262144;  // 0x40000
constexpr std::size_t DescriptionSize = 256;
constexpr const char* PackageExtension = ".upg";

// One entry of the package list: the file's name as the file system gives it,
// and the text the list shows, "<name> - <description>". Upload opens the
// FileName, never a name read back out of the text.
struct TPackageEntry {
    std::string FileName;
    std::string Text;
};

// The description stored in the package at Path: the bytes at 262144, up to
// 256 of them, cut before the first NUL. Empty when the file cannot be opened
// or read, or ends before 262144.
std::string ReadDescription(const std::string& Path);

// The most bytes a package may have to be read whole into memory (to check
// its signature over every byte); a package the loader writes has 262401.
constexpr std::int64_t WholePackageLimit = std::int64_t{64} << 20;

// Reads the whole of the open File from its start into Bytes. False with
// errno set when it cannot be read, EFBIG when it is longer than
// WholePackageLimit.
class TFileHandle;
bool ReadWholePackage(TFileHandle& File, std::vector<unsigned char>& Bytes);

// The description a package's bytes hold, read as ReadDescription reads it
// from the file.
std::string DescriptionIn(const std::vector<unsigned char>& PackageBytes);

// "<fileName> - <description>".
std::string EntryText(const std::string& FileName, const std::string& Description);

// A name ending in ".upg", letters in any case.
bool IsPackageName(const std::string& Name);

// The packages of a directory, in the order in which the directory enumerates
// them and never sorted: every regular file with a package name, read-only
// ones included. Directories and hidden files (names starting with '.') are
// left out, and so is anything else that is not a plain file. An unreadable
// directory gives an empty list.
std::vector<TPackageEntry> ListPackages(const std::string& Directory = ".");
