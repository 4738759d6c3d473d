// SPDX-License-Identifier: GPL-3.0-or-later
// The commands of kelvo-pkg: info, create and extract.
#pragma once

#include "tools/common/ExitStatus.h"
#include "tools/kelvo-pkg/PkgOptions.h"
#include "upload/PackageFile.h"
#include "upload/UploadPlan.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace KelvoPkg {

// Exit statuses: 1 a file could not be read or written, or was refused;
// 3 verify refused the package's signature.
using KelvoTool::ExitFailed;
using KelvoTool::ExitOk;
using KelvoTool::ExitRefused;
using KelvoTool::ExitUsage;

// What info shows about one package.
struct TPackageFacts {
    std::string Path;         // as given
    std::string Name;         // the file name without its directory, as the loader lists it
    std::string Description;  // the stored bytes, as the loader reads them
    std::int64_t FileSize = 0;
    KelvoUpload::TUploadPlan Plan;
};

// Reads the facts of the package at Path. Throws Exception naming Path when the
// file cannot be opened or read.
TPackageFacts InspectPackage(const std::string& Path);

// The package at Path, read as ReadPackage reads it. Throws Exception naming
// Path and what is wrong when it cannot be read.
KelvoUpload::TPackageContent ReadPackageFile(const std::string& Path, KelvoUpload::TPackagePart Part);
// Every byte of it handed to Piece as it is read (ReadPackagePieces), with
// the same checks and errors.
void ReadPackageFileInPieces(const std::string& Path, const KelvoUpload::TPackagePiece& Piece);

// The list entry the loader shows for the package: the name read as UTF-8,
// " - ", each description byte as its Latin-1 character.
std::u32string ShownEntry(const TPackageFacts& Facts);

// The whole package that create writes for Image and the description's stored
// bytes. Throws Exception when either is too long for a package.
std::string BuildPackage(const std::string& Image, const std::string& Description);

// Runs kelvo-pkg with Args (without the program name), writing results to Out
// and errors to Err. Returns the exit status.
int RunKelvoPkg(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err);

}  // namespace KelvoPkg
