// SPDX-License-Identifier: GPL-3.0-or-later
// The floor kelvo-upload is measured against when it uploads to many devices:
// the same exchanges from one thread and one poll() over all the sockets, with
// no engine, no files and no reports.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

namespace Floor {

// The password to each device, a wait of Wait from the start, then each
// device's blocks of Image stop and wait, all devices at once. Image holds
// exactly 256 blocks. Returns false with the reason in Why when a device
// could not be reached, stopped answering or refused a block.
bool FleetUpload(const std::vector<std::string>& Addresses, std::span<const unsigned char> Image,
                 const std::string& Password, std::chrono::milliseconds Wait, std::string& Why);

}  // namespace Floor
