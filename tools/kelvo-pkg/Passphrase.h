// SPDX-License-Identifier: GPL-3.0-or-later
// Where kelvo-pkg takes a secret key's passphrase from: a file named on the
// command line, else the terminal with echo off. Never the command line
// itself, where the process list shows it.
#pragma once

#include <optional>
#include <string>

namespace KelvoPkg {

// The passphrase from the first line of File, else asked on the terminal
// (twice when Confirm, and both must agree). Throws Exception when there is
// no terminal to ask on, the input ends, or the two differ.
std::string TakePassphrase(const std::optional<std::string>& File, bool Confirm);

}  // namespace KelvoPkg
