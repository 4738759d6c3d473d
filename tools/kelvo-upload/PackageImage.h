// SPDX-License-Identifier: GPL-3.0-or-later
// The image of the package, read once before any upload starts: every run
// sends the same bytes, even when the package file changes meanwhile. Each
// run gets a private in-memory file of its own holding those bytes, which the
// upload engine opens and locks like a package file of the directory (the
// lock of one package file could be held by one run only).
#pragma once

#include <string>
#include <vector>

namespace KelvoUpload {

// A run's in-memory copy of the image; closed when it goes.
class TRunFile {
public:
    TRunFile() = default;
    explicit TRunFile(int Fd) : FFd(Fd) {}
    ~TRunFile();
    TRunFile(TRunFile&& Other) noexcept;
    TRunFile& operator=(TRunFile&& Other) noexcept;
    TRunFile(const TRunFile&) = delete;
    TRunFile& operator=(const TRunFile&) = delete;

    bool Valid() const { return FFd >= 0; }
    // A name that opens the copy (in this process only).
    std::string Path() const;

private:
    int FFd = -1;
};

class TPackageImage {
public:
    // Reads the bytes an upload of the package sends: the first 32768 of
    // the file at most. Returns false with the reason in Error when the file
    // cannot be opened (missing, no regular file, held by a loader) or read.
    bool Load(const std::string& Path, std::string& Error);

    const std::vector<unsigned char>& Bytes() const { return FBytes; }
    // The block datagrams an upload sends (the progress bar's end).
    int Blocks() const;

    // A new private copy; invalid, with errno set, when none can be made.
    TRunFile MakeRunFile() const;

private:
    std::vector<unsigned char> FBytes;
};

}  // namespace KelvoUpload
