// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/text/PkgText.h"

#include <cstdio>

namespace KelvoPkg {

namespace {

using KelvoText::AppendUtf8;

// Room for the longest text made: "U+10FFFF" and its NUL.
constexpr std::size_t HexRoom = 16;

// Format must take exactly one unsigned value; snprintf cuts off a text longer than HexRoom - 1
// characters instead of overrunning the buffer.
std::string Hex(const char* Format, unsigned Value)
{
    char text[HexRoom];
    std::snprintf(text, sizeof text, Format, Value);
    return text;
}

bool IsControl(char32_t C)
{
    // The C1 range counts too: some terminals take U+009B alone as the start of an escape
    // sequence, like ESC [.
    return C < 0x20 || (C >= 0x7F && C <= 0x9F);
}

}  // namespace

std::string ForTerminal(const std::u32string& Text)
{
    std::string out;
    for (const char32_t c : Text) {
        // ESC comes out as \x1B; doubling a real backslash keeps a text that spells out \x1B
        // distinct from it.
        if (IsControl(c))
            out += Hex("\\x%02X", c);
        else if (c == U'\\')
            out += "\\\\";
        else
            AppendUtf8(out, c);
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

std::string JsonQuote(const std::u32string& Text)
{
    std::string out = "\"";
    for (const char32_t c : Text) {
        switch (c) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        default:
            if (c >= 0x20 && c <= 0x7E) {
                out += static_cast<char>(c);
            } else if (c < 0x10000) {
                out += Hex("\\u%04x", c);
            } else {
                const char32_t v = c - 0x10000;
                out += Hex("\\u%04x", 0xD800 + (v >> 10));
                out += Hex("\\u%04x", 0xDC00 + (v & 0x3FF));
            }
        }
    }
    return out + "\"";
}

}  // namespace KelvoPkg
