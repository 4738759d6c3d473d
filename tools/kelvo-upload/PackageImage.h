// SPDX-License-Identifier: GPL-3.0-or-later
// The package, read whole once before any upload starts: its signature is
// checked on these bytes, and every run sends the image from them, even when
// the package file changes meanwhile.
#pragma once

#include "upload/PackageFile.h"

#include <span>
#include <string>

namespace KelvoUploadTool {

class TPackageImage {
public:
    // Reads the whole package. Returns false with the reason in Error when
    // the file cannot be opened (missing, no regular file, held by a loader)
    // or read, or is far longer than any package.
    bool Load(const std::string& Path, std::string& Error);

    // Every byte of the file, as its signature covers them.
    std::span<const unsigned char> Whole() const { return FPackage.Bytes; }
    // The bytes an upload sends: the first 32768 at most.
    std::span<const unsigned char> Bytes() const { return FPackage.Image(); }
    // The description stored at 262144.
    const std::string& Description() const { return FPackage.Description; }
    // The block datagrams an upload sends (the progress bar's end).
    int Blocks() const;

private:
    KelvoUpload::TPackageContent FPackage;
};

}  // namespace KelvoUploadTool
