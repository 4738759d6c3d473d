// SPDX-License-Identifier: GPL-3.0-or-later
// Text for a terminal. A description is bytes, each shown as its Latin-1
// character, as the loader's list shows it; a file name or an argument is
// the file system's bytes, read as UTF-8. Both become code points (Latin1.h),
// which are written here so that no byte can move the cursor.
#pragma once

#include <string>

namespace KelvoText {

// For a terminal: UTF-8, with every control character (C0, DEL, C1) written as
// \xNN and a backslash doubled, so no byte of a package can move the cursor or
// recolour the screen.
std::string ForTerminal(const std::u32string& Text);

// A file name or an argument for a message: its bytes read as UTF-8, shown
// for a terminal as ForTerminal does, between single quotes.
std::string Quoted(const std::string& Name);

}  // namespace KelvoText
