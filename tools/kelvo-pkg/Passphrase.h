// SPDX-License-Identifier: GPL-3.0-or-later
// Where kelvo-pkg takes a secret key's passphrase from: a file named on the
// command line, else the terminal with echo off. Never the command line
// itself, where the process list shows it. The passphrase is kept in secret
// memory (never swapped out, left out of core dumps, wiped at the end).
#pragma once

#include "signature/SecretBytes.h"

#include <cstddef>
#include <optional>
#include <string>

namespace KelvoPkg {

// The longest passphrase taken, in bytes (minisign's own limit).
constexpr std::size_t PassphraseLimit = 1024;

// The passphrase from the first line of File (without one "\n" or "\r\n"),
// else asked on the terminal (twice when Confirm, and both must agree).
// Throws Exception when there is no terminal to ask on, the input ends, the
// two differ, or the file's first line is longer than PassphraseLimit.
KelvoSignature::TSecretBytes TakePassphrase(const std::optional<std::string>& File, bool Confirm);

}  // namespace KelvoPkg
