// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-pkg's signing commands: keygen, sign and verify, in minisign's formats.
#pragma once

#include "tools/kelvo-pkg/PkgOptions.h"

#include <iosfwd>

namespace KelvoPkg {

// Each returns the exit status and throws Exception for a failure that ends
// the command.
int Keygen(const TPkgOptions& Options, std::ostream& Out);
int SignPackages(const TPkgOptions& Options, std::ostream& Out, std::ostream& Err);
int VerifyPackage(const TPkgOptions& Options, std::ostream& Out, std::ostream& Err);

// The trusted comment kelvo-pkg signs for a package: its time, file name,
// description and the SHA-256 of the image an upload sends.
std::string PackageComment(long long Timestamp, const std::string& FileName, const std::string& Description,
                           const std::string& ImageSha256);

}  // namespace KelvoPkg
