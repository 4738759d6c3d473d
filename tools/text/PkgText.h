// SPDX-License-Identifier: GPL-3.0-or-later
// How kelvo-pkg shows texts. A description is bytes, each shown as its Latin-1
// character, as the loader's list shows it; a file name is the file system's
// bytes, read as UTF-8. Both become code points, which are then written for a
// terminal or as a JSON string.
#pragma once

#include <string>

namespace KelvoPkg {

// Each byte as the Latin-1 character of the same value.
std::u32string FromLatin1(const std::string& Bytes);

// UTF-8 bytes as code points; a byte that is not part of a well-formed
// sequence becomes U+FFFD.
std::u32string FromUtf8(const std::string& Bytes);

// A text typed in the terminal (UTF-8) as the Latin-1 bytes a package stores.
// Returns false, with the reason in Error, when the text is not UTF-8 or holds
// a character Latin-1 has not got.
bool Utf8ToLatin1(const std::string& Text, std::string& Latin1, std::string& Error);

// For a terminal: UTF-8, with every control character (C0, DEL, C1) written as
// \xNN and a backslash doubled, so no byte of a package can move the cursor or
// recolour the screen.
std::string ForTerminal(const std::u32string& Text);

// A file name or an argument for a message: its bytes read as UTF-8, shown
// for a terminal as ForTerminal does, between single quotes.
std::string Quoted(const std::string& Name);

// A quoted JSON string in plain ASCII: '"' and '\' escaped, \b \f \n \r \t by
// name, every other character below 0x20 or above 0x7E as \u00XX (astral ones
// as a surrogate pair).
std::string JsonQuote(const std::u32string& Text);

}  // namespace KelvoPkg
