// SPDX-License-Identifier: GPL-3.0-or-later
// The devices of one kelvo-upload run: addresses from the command line and
// from device list files, each checked with the loader's address text rules
// before anything is sent.
#pragma once

#include "tools/kelvo-upload/UploadOptions.h"

#include <istream>
#include <string>
#include <vector>

namespace KelvoUploadTool {

// Why Text is no device address, or "" when it is one: a well-formed dotted
// quad that is not the unspecified (0.0.0.0), broadcast (255.255.255.255),
// multicast (224.0.0.0/4) or reserved (240.0.0.0/4) address.
std::string RefusedAddress(const std::string& Text);

// The addresses of a device list: one a line, '#' starting a comment, blanks
// around an address and blank lines skipped. Name is the list's name in the
// origins ("list.txt", "standard input").
// A line longer than DeviceLineLimit bytes, or more than Room addresses (or
// DeviceListLines lines), is refused with EUsage: no list is read without
// bound.
constexpr std::size_t DeviceLineLimit = 1024;
constexpr std::size_t DeviceListLines = 1000000;
std::vector<TDeviceArg> ReadDeviceList(std::istream& In, const std::string& Name,
                                       std::size_t Room = DeviceLimit);

// Checks every address and refuses duplicates; throws EUsage naming the line
// or argument. Returns the addresses in their order.
std::vector<std::string> CheckDevices(const std::vector<TDeviceArg>& Devices);

}  // namespace KelvoUploadTool
