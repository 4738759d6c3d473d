// SPDX-License-Identifier: GPL-3.0-or-later
// Where kelvo-upload takes the devices' password from: never the command line
// (the process list shows it to everybody), but a file, the environment or a
// prompt on the terminal without echo.
#pragma once

#include <optional>
#include <string>

namespace KelvoUpload {

constexpr const char* PasswordVariable = "KELVO_PASSWORD";

// The password as the devices get it: UTF-8 text turned into Latin-1 bytes,
// at most 64 characters. Throws EUsage for a text that is no UTF-8, holds a
// character Latin-1 has not got, or is too long; Source names it.
std::string PasswordBytes(const std::string& Text, const std::string& Source);

// The first line of a file, without its line end. Throws EUsage when the file
// cannot be read or holds no line at all (an empty password is an empty
// line).
std::string ReadPasswordFile(const std::string& Path);

// Asks on the controlling terminal with echo off, and puts echo back however
// the read ends. Nothing when there is no terminal to ask on; throws
// EInterrupted when a signal ends the read, ECancelled at the end of input
// (Ctrl+D) or when the terminal cannot be read (nothing typed is ever taken
// for the password then).
std::optional<std::string> AskPassword();

struct EInterrupted {};
// The prompt got the end of input (Ctrl+D) instead of a line.
struct ECancelled {};

// Text without one line end ("\n", "\r\n" or "\r") at its end: every
// source of the password is read the same way.
std::string WithoutLineEnd(std::string Text);

// The password from the first source that has one: the file, then
// KELVO_PASSWORD, then the terminal. Throws EUsage when none has one.
std::string TakePassword(const std::optional<std::string>& PasswordFile);

}  // namespace KelvoUpload
