// SPDX-License-Identifier: GPL-3.0-or-later
// How many terminal columns a text the tools print takes.
#pragma once

#include <cstddef>
#include <string>

namespace KelvoText {

// The columns UTF-8 text fills on a terminal, as the C library's wcwidth()
// counts them under UTF-8 whatever the locale (the tools always print
// UTF-8): two for a wide character (CJK), none for a combining one, one for
// the rest, a character without a width (an unassigned one, U+FFFD for a
// broken sequence) included.
std::size_t DisplayWidth(const std::string& Utf8);

}  // namespace KelvoText
