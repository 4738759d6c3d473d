// SPDX-License-Identifier: GPL-3.0-or-later
// Where kelvo-upload takes the devices' password from: never the command line
// (the process list shows it to everybody), but a file, the environment or a
// prompt on the terminal without echo. The password is kept in one place of
// secret memory (never swapped out, left out of core dumps, wiped at the
// end); it is read into that place and made Latin-1 there, never copied.
#pragma once

#include "signature/SecretBytes.h"

#include <optional>
#include <string>
#include <string_view>

namespace KelvoUploadTool {

constexpr const char* PasswordVariable = "KELVO_PASSWORD";

using KelvoSignature::TSecretBytes;

// Makes the text in Secret the password as the devices get it: exactly one
// line end ("\n" or "\r\n") taken off its end, then UTF-8 text turned into
// Latin-1 bytes in place, at most 64 characters. Throws EUsage for a text
// that is no UTF-8, holds a character Latin-1 has not got or a control
// character, or is too long; Source names it. The reason names no character
// of the password, which is a secret still when refused.
void MakePasswordBytes(TSecretBytes& Secret, const std::string& Source);

// The first line of a file, with its line end, into secret memory. Throws
// EUsage when the file cannot be read or holds no line at all (an empty
// password is an empty line), EInterrupted when a signal ends the wait for
// it (a FIFO nobody writes).
TSecretBytes ReadPasswordFile(const std::string& Path);

struct EInterrupted {};
// The prompt got the end of input (Ctrl+D) instead of a line.
struct ECancelled {};

// Asks on the controlling terminal with echo off, and puts echo back however
// the read ends. Nothing when there is no terminal to ask on; throws
// EInterrupted when a signal ends the read, ECancelled at the end of input
// (Ctrl+D) or when the terminal cannot be read (nothing typed is ever taken
// for the password then).
std::optional<TSecretBytes> AskPassword();

// The password from the first source that has one: the file, then
// KELVO_PASSWORD (wiped from the environment once read), then the terminal.
// Throws EUsage when none has one.
TSecretBytes TakePassword(const std::optional<std::string>& PasswordFile);

}  // namespace KelvoUploadTool
