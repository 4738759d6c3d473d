// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/Json.h"

#include "text/Latin1.h"

#include <cstdio>

namespace KelvoText {

namespace {

// Room for the escape of any unsigned value ("\\uFFFFFFFF") and its NUL, so
// that no format can be cut short.
constexpr std::size_t EscapeRoom = 16;

// Takes one UTF-16 unit, at most 0xFFFF: the 4 in the format is a minimum width, so a larger value
// would come out as more than the four digits a JSON escape has.
void AppendEscape(std::string& Out, unsigned Unit)
{
    char escaped[EscapeRoom];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", Unit);
    Out += escaped;
}

}  // namespace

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
                AppendEscape(out, c);
            } else {
                // U+1F600 leaves v = 0xF600: its upper bits 0x3D give 0xD83D, its low ten bits
                // 0x200 give 0xDE00.
                const char32_t v = c - 0x10000;
                AppendEscape(out, 0xD800 + (v >> 10));
                AppendEscape(out, 0xDC00 + (v & 0x3FF));
            }
        }
    }
    return out + "\"";
}

std::string JsonQuoteUtf8(const std::string& Text) { return JsonQuote(FromUtf8(Text)); }

}  // namespace KelvoText
