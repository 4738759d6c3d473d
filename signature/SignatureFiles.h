// SPDX-License-Identifier: GPL-3.0-or-later
// Key and signature files from the disk: only a regular file of a few
// kilobytes is read (a FIFO or a device could keep the reader waiting), and
// the name of what is wrong comes back in the error.
#pragma once

#include "signature/Minisign.h"

#include <string>

namespace KelvoSignature {

// The signature file beside a package: "PACKAGE.minisig".
std::string SignaturePathFor(const std::string& Path);

// The whole of a small regular file. Throws ESignature with the reason alone
// ("there is no such file", "it is a directory", "it is a FIFO, not a regular
// file", "it is longer than ... bytes").
std::string ReadKeyFile(const std::string& Path);

// Read and parse; throw ESignature with the reason alone.
TPublicKey LoadPublicKey(const std::string& Path);
TSignature LoadSignature(const std::string& Path);

}  // namespace KelvoSignature
