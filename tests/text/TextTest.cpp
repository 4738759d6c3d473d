// SPDX-License-Identifier: GPL-3.0-or-later
// The texts made once for everybody: the JSON string writer, terminal-safe
// text, and the Latin-1 bytes of what people type.
#include "text/Json.h"
#include "text/Latin1.h"
#include "text/Terminal.h"

#include <gtest/gtest.h>

using namespace std::string_literals;
using namespace KelvoText;

namespace {

TEST(Text, JsonQuoteEscapesEveryByteOfADescription)
{
    const struct {
        std::string Bytes;
        std::string Json;
    } cases[] = {
        {"Release 3.2", R"("Release 3.2")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"a\0b"s, R"("a\u0000b")"},
        {"\x01\x1A\x1F\x7F", R"("\u0001\u001a\u001f\u007f")"},
        {"f\xFCr \x80\x9F\xA0\xFF", R"("f\u00fcr \u0080\u009f\u00a0\u00ff")"},
        {"", R"("")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonQuote(FromLatin1(c.Bytes)), c.Json) << c.Json;
}

TEST(Text, FileNamesAreReadAsUtf8)
{
    const struct {
        std::string Bytes;
        std::string Json;
    } cases[] = {
        {"fw \xC3\xBC.upg", R"("fw \u00fc.upg")"},
        {"\xE2\x82\xAC", R"("\u20ac")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
        // Bytes outside a well-formed sequence: a cut sequence, an overlong
        // form, an encoded surrogate, a lone continuation byte.
        {"a\xC3", R"("a\ufffd")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\x80z", R"("\ufffdz")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonQuote(FromUtf8(c.Bytes)), c.Json) << c.Json;
}

TEST(Text, TerminalTextCannotCarryControlCharacters)
{
    EXPECT_EQ(ForTerminal(FromLatin1("f\xFCr")), "f\xC3\xBCr");
    EXPECT_EQ(ForTerminal(FromLatin1("\x1B[31mred\n")), "\\x1B[31mred\\x0A");
    EXPECT_EQ(ForTerminal(FromLatin1("\x9B" "2J\x7F")), "\\x9B2J\\x7F");
    EXPECT_EQ(ForTerminal(FromLatin1("a\\x1B")), "a\\\\x1B");
    EXPECT_EQ(ForTerminal(FromLatin1("nul\0"s)), "nul\\x00");
}

TEST(Text, TypedDescriptionsBecomeLatin1Bytes)
{
    const struct {
        std::string Typed;
        bool Stored;
        std::string Bytes;
    } cases[] = {
        {"Release 3.2", true, "Release 3.2"},
        {"f\xC3\xBCr \xC3\xBF \xC2\xA0", true, "f\xFCr \xFF \xA0"},
        {"", true, ""},
        {"\xE2\x82\xAC 5", false, ""},   // the euro sign has no Latin-1 byte
        {"f\xFCr", false, ""},            // Latin-1 bytes are not UTF-8 text
        {"\xC3", false, ""},
    };
    for (const auto& c : cases) {
        std::string bytes, why;
        EXPECT_EQ(Utf8ToLatin1(c.Typed, bytes, why), c.Stored) << c.Typed;
        if (c.Stored)
            EXPECT_EQ(bytes, c.Bytes);
        else
            EXPECT_FALSE(why.empty());
    }
}

// The history stores a description as UTF-8 and the tools take typed text
// back to bytes: every Latin-1 byte makes the round trip, and both ways
// agree with the characters shown.
TEST(Text, EveryLatin1ByteMakesTheRoundTripThroughUtf8)
{
    std::string all;
    for (int byte = 0; byte < 256; ++byte)
        all += static_cast<char>(byte);
    const std::string utf8 = KelvoText::Latin1ToUtf8(all);
    EXPECT_EQ(utf8.size(), 128u + 2 * 128u);
    EXPECT_EQ(FromUtf8(utf8), FromLatin1(all));
    std::string back, why;
    ASSERT_TRUE(Utf8ToLatin1(utf8, back, why)) << why;
    EXPECT_EQ(back, all);
}

// The refusal names the character by its code point, the longest one whole.
TEST(Text, RefusedCharacterIsNamedByItsCodePoint)
{
    const struct {
        std::string Typed;
        std::string Named;
    } cases[] = {
        {"x\xC4\x80", "(U+0100)"},
        {"\xE2\x82\xAC 5", "(U+20AC)"},
        {"x\xF0\x9F\x98\x80", "(U+1F600)"},
        {"x\xF4\x8F\xBF\xBF", "(U+10FFFF)"},
    };
    for (const auto& c : cases) {
        std::string bytes, why;
        EXPECT_FALSE(Utf8ToLatin1(c.Typed, bytes, why));
        EXPECT_NE(why.find(c.Named), std::string::npos) << why;
    }
}

}  // namespace
