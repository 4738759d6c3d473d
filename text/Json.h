// SPDX-License-Identifier: GPL-3.0-or-later
// The one JSON string writer, for every part of the program that writes
// JSON (the tools' reports and listings, the rollout's plan).
#pragma once

#include <string>

namespace KelvoText {

// A quoted JSON string in plain ASCII: '"' and '\' escaped, \b \f \n \r \t by
// name, every other character below 0x20 or above 0x7E as \u00XX (astral ones
// as a surrogate pair).
std::string JsonQuote(const std::u32string& Text);

// The same for UTF-8 text (a file name, an address, a message): its bytes
// read as FromUtf8 reads them.
std::string JsonQuoteUtf8(const std::string& Text);

}  // namespace KelvoText
