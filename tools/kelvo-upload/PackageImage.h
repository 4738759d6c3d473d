// SPDX-License-Identifier: GPL-3.0-or-later
// The image of the package, read once before any upload starts: every run
// reads these same bytes from memory, even when the package file changes
// meanwhile.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace KelvoUpload {

class TPackageImage {
public:
    // Reads the bytes an upload of the package sends: the first 32768 of
    // the file at most. Returns false with the reason in Error when the file
    // cannot be opened (missing, no regular file, held by a loader) or read.
    bool Load(const std::string& Path, std::string& Error);

    std::span<const unsigned char> Bytes() const { return FBytes; }
    // The block datagrams an upload sends (the progress bar's end).
    int Blocks() const;

private:
    std::vector<unsigned char> FBytes;
};

}  // namespace KelvoUpload
