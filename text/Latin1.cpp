// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/Latin1.h"

#include <cstdio>

namespace KelvoText {

namespace {

constexpr char32_t Replacement = 0xFFFD;

// Length of the well-formed UTF-8 sequence at Pos, 0 when there is none; its
// code point goes to Out.
std::size_t Utf8Sequence(const std::string& Bytes, std::size_t Pos, char32_t& Out)
{
    // Plain char may be signed, and 0xC3 would then read as a negative number and miss every range
    // below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(Bytes[i]); };
    const unsigned char lead = byte(Pos);
    if (lead < 0x80) {
        Out = lead;
        return 1;
    }
    std::size_t length;
    char32_t min;
    // The leads 0xC0 and 0xC1 are left out because they could only spell code points below 0x80,
    // which take one byte. Continuation bytes and anything above 0xF4 fall through to 0 as well.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2; min = 0x80; Out = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3; min = 0x800; Out = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4; min = 0x10000; Out = lead & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop, so a sequence cut off by the end of the text is refused without
    // reading past it.
    if (Pos + length > Bytes.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(Pos + i);
        if ((next & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        Out = (Out << 6) | (next & 0x3F);
    }
    // The bit pattern alone is not enough. E0 80 AF has the right shape but gives 0x2F, below the
    // 0x800 that needs three bytes, and ED A0 80 gives the surrogate 0xD800. Out has already been
    // written by then, so a caller must look at the length first.
    if (Out < min || Out > 0x10FFFF || (Out >= 0xD800 && Out <= 0xDFFF))
        return 0;
    return length;
}

}  // namespace

// Picks the shortest form by range, six bits to each continuation byte: U+00E9 becomes C3 A9. It
// does not check that C is a valid code point, so that is up to the caller.
void AppendUtf8(std::string& Out, char32_t C)
{
    if (C < 0x80) {
        Out += static_cast<char>(C);
    } else if (C < 0x800) {
        Out += static_cast<char>(0xC0 | (C >> 6));
        Out += static_cast<char>(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
        Out += static_cast<char>(0xE0 | (C >> 12));
        Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (C & 0x3F));
    } else {
        Out += static_cast<char>(0xF0 | (C >> 18));
        Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
        Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (C & 0x3F));
    }
}

std::u32string FromLatin1(const std::string& Bytes)
{
    std::u32string text;
    text.reserve(Bytes.size());
    // Going through unsigned char keeps byte 0xE9 at U+00E9; a signed char would widen to
    // 0xFFFFFFE9.
    for (const char c : Bytes)
        text += static_cast<char32_t>(static_cast<unsigned char>(c));
    return text;
}

std::u32string FromUtf8(const std::string& Bytes)
{
    std::u32string text;
    for (std::size_t pos = 0; pos < Bytes.size();) {
        char32_t c = 0;
        const std::size_t length = Utf8Sequence(Bytes, pos, c);
        text += length ? c : Replacement;
        // A broken sequence costs one byte only, so the text after it is kept: C3 41 gives U+FFFD
        // and then 'A'. The step is never 0, which is what ends the loop.
        pos += length ? length : 1;
    }
    return text;
}

bool Utf8ToLatin1(const std::string& Text, std::string& Latin1, std::string& Error)
{
    // Filled as the text is read, so after a false return it holds the characters before the
    // refused one. Error is written only on failure.
    Latin1.clear();
    for (std::size_t pos = 0; pos < Text.size();) {
        char32_t c = 0;
        const std::size_t length = Utf8Sequence(Text, pos, c);
        if (length == 0) {
            // Counted from 1, and it names the byte where the bad sequence starts.
            Error = "it is not valid UTF-8 text (byte " + std::to_string(pos + 1) + ")";
            return false;
        }
        if (c > 0xFF) {
            std::string shown;
            AppendUtf8(shown, c);
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
            Error = "the character '" + shown + "' (" + code +
                    ") has no Latin-1 byte, and the loader shows each byte as a Latin-1 character";
            return false;
        }
        Latin1 += static_cast<char>(c);
        pos += length;
    }
    return true;
}

std::string Latin1ToUtf8(const std::string& Bytes)
{
    std::string text;
    // A lower bound only, since bytes from 0x80 up take two bytes each.
    text.reserve(Bytes.size());
    for (const char c : Bytes)
        AppendUtf8(text, static_cast<unsigned char>(c));
    return text;
}

}  // namespace KelvoText
