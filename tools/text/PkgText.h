// SPDX-License-Identifier: GPL-3.0-or-later
// How kelvo-pkg shows texts. A description is bytes, each shown as its Latin-1
// character, as the loader's list shows it; a file name is the file system's
// bytes, read as UTF-8. Both become code points, which are then written for a
// terminal or as a JSON string.
#pragma once

#include "text/Latin1.h"

#include <string>

namespace KelvoPkg {

// The conversions between bytes and text, as text/Latin1.h makes them for
// every part of the program.
using KelvoText::FromLatin1;
using KelvoText::FromUtf8;
using KelvoText::Utf8ToLatin1;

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
