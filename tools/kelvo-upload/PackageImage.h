// SPDX-License-Identifier: GPL-3.0-or-later
// The package, read whole once before any upload starts: its signature is
// checked on these bytes, and every run sends the image from them, even when
// the package file changes meanwhile.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace KelvoUpload {

class TPackageImage {
public:
    // Reads the whole package. Returns false with the reason in Error when
    // the file cannot be opened (missing, no regular file, held by a loader)
    // or read, or is far longer than any package.
    bool Load(const std::string& Path, std::string& Error);

    // Every byte of the file, as its signature covers them.
    std::span<const unsigned char> Whole() const { return FBytes; }
    // The bytes an upload sends: the first 32768 at most.
    std::span<const unsigned char> Bytes() const;
    // The description stored at 262144.
    std::string Description() const;
    // The block datagrams an upload sends (the progress bar's end).
    int Blocks() const;

private:
    std::vector<unsigned char> FBytes;
};

}  // namespace KelvoUpload
