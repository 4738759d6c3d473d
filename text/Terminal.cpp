// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/Terminal.h"

#include "text/Latin1.h"

#include <cstdio>

namespace KelvoText {

namespace {

// Room for the escape of any unsigned value ("\\xFFFFFFFF") and its NUL, so
// that no format can be cut short.
constexpr std::size_t EscapeRoom = 16;

bool IsControl(char32_t C)
{
    return C < 0x20 || (C >= 0x7F && C <= 0x9F);
}

}  // namespace

std::string ForTerminal(const std::u32string& Text)
{
    std::string out;
    for (const char32_t c : Text) {
        if (IsControl(c)) {
            char escaped[EscapeRoom];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
            out += escaped;
        } else if (c == U'\\') {
            out += "\\\\";
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

std::string Quoted(const std::string& Name)
{
    std::string quoted = "'";
    quoted += ForTerminal(FromUtf8(Name));
    quoted += '\'';
    return quoted;
}

}  // namespace KelvoText
