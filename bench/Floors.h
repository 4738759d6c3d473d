// SPDX-License-Identifier: GPL-3.0-or-later
// The floors the loader is measured against: the plainest POSIX code that
// does the same work, with none of the loader's structure around it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Floor {

// One upload as a bare stop-and-wait client does it: a connected UDP socket,
// the password datagram, then for each of the 256 blocks read 128 bytes of the
// package, send the block, poll() for the reply and take it. Returns false
// with the reason in Why when the device did not accept every block.
bool Upload(const std::string& Address, const std::string& PackagePath, std::string& Why);

// The package list of the working directory as a bare loop makes it:
// readdir, then for each ".upg" name open, pread 256 bytes at 262144, close.
// Names and descriptions in enumeration order, not sorted.
std::vector<std::pair<std::string, std::string>> ListDescriptions();

}  // namespace Floor
