// SPDX-License-Identifier: GPL-3.0-or-later
// Latin-1 and UTF-8: the one conversion between the bytes a device and a
// package hold (one Latin-1 character a byte) and the text people read and
// type (UTF-8). Standard C++ only; the history and the tools use it.
#pragma once

#include <cstddef>
#include <string>

namespace KelvoText {

// Each byte as the Latin-1 character of the same value.
std::u32string FromLatin1(const std::string& Bytes);

// UTF-8 bytes as code points; a byte that is not part of a well-formed
// sequence becomes U+FFFD.
std::u32string FromUtf8(const std::string& Bytes);

// Latin-1 bytes as UTF-8 text: each byte the character of the same value.
std::string Latin1ToUtf8(const std::string& Bytes);

// A text typed in the terminal (UTF-8) as the Latin-1 bytes a package stores
// or a device takes. Returns false, with the reason in Error, when the text is
// not UTF-8 or holds a character Latin-1 has not got.
bool Utf8ToLatin1(const std::string& Text, std::string& Latin1, std::string& Error);

// Appends the UTF-8 bytes of the code point C to Out.
void AppendUtf8(std::string& Out, char32_t C);

}  // namespace KelvoText
