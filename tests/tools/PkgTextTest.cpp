// SPDX-License-Identifier: GPL-3.0-or-later
// The pieces of kelvo-pkg below its commands: how texts are shown, what an
// upload of a file of a given size sends, and the command line.
#include "tests/tools/PkgTestSupport.h"
#include "text/Json.h"
#include "text/Latin1.h"
#include "text/Terminal.h"
#include "tools/kelvo-pkg/PkgCommands.h"
#include "tools/kelvo-pkg/PkgOptions.h"
#include "upload/UploadPlan.h"

#include <gtest/gtest.h>

using namespace std::string_literals;
using namespace KelvoPkg;
using namespace KelvoText;

namespace {

TEST(PkgText, JsonQuoteEscapesEveryByteOfADescription)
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

TEST(PkgText, FileNamesAreReadAsUtf8)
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

TEST(PkgText, TerminalTextCannotCarryControlCharacters)
{
    EXPECT_EQ(ForTerminal(FromLatin1("f\xFCr")), "f\xC3\xBCr");
    EXPECT_EQ(ForTerminal(FromLatin1("\x1B[31mred\n")), "\\x1B[31mred\\x0A");
    EXPECT_EQ(ForTerminal(FromLatin1("\x9B" "2J\x7F")), "\\x9B2J\\x7F");
    EXPECT_EQ(ForTerminal(FromLatin1("a\\x1B")), "a\\\\x1B");
    EXPECT_EQ(ForTerminal(FromLatin1("nul\0"s)), "nul\\x00");
}

TEST(PkgText, TypedDescriptionsBecomeLatin1Bytes)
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
TEST(PkgText, EveryLatin1ByteMakesTheRoundTripThroughUtf8)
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
TEST(PkgText, RefusedCharacterIsNamedByItsCodePoint)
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

TEST(UploadPlan, FollowsTheBlockLimit)
{
    const struct {
        std::int64_t Size;
        std::int64_t ImageBytes;
        int Blocks;
        bool End;
    } cases[] = {
        {0, 0, 0, true},
        {1, 1, 1, true},
        {128, 128, 1, true},
        {129, 129, 2, true},
        {300, 300, 3, true},
        {32640, 32640, 255, true},   // the last size that gets the end datagram
        {32641, 32641, 256, false},
        {32768, 32768, 256, false},
        {32769, 32768, 256, false},
        {262145, 32768, 256, false},  // every package with a description
    };
    for (const auto& c : cases) {
        const TUploadPlan plan = PlanUpload(c.Size);
        EXPECT_EQ(plan.ImageBytes, c.ImageBytes) << c.Size;
        EXPECT_EQ(plan.Blocks, c.Blocks) << c.Size;
        EXPECT_EQ(plan.EndDatagram, c.End) << c.Size;
    }
}

TEST(PkgOptions, ReadsEachCommandsArguments)
{
    TPkgOptions create = ParsePkgArgs({"create", "--image=a.bin", "--description", "-beta-", "-o", "x.upg", "--force"});
    EXPECT_EQ(create.Command, TPkgCommand::Create);
    EXPECT_EQ(create.Image, "a.bin");
    EXPECT_EQ(create.Description, "-beta-");
    EXPECT_EQ(create.Output, "x.upg");
    EXPECT_TRUE(create.Force);

    EXPECT_EQ(ParsePkgArgs({"create", "--image", "a", "--description=", "--output=o"}).Description, "");

    const TPkgOptions info = ParsePkgArgs({"info", "a.upg", "--json", "--", "--odd.upg", "-"});
    EXPECT_TRUE(info.Json);
    EXPECT_EQ(info.Files, (std::vector<std::string>{"a.upg", "--odd.upg", "-"}));

    const TPkgOptions extract = ParsePkgArgs({"extract", "-o", "img", "p.upg"});
    EXPECT_EQ(extract.Files, std::vector<std::string>{"p.upg"});
    EXPECT_EQ(extract.Output, "img");
    EXPECT_FALSE(extract.Force);
}

TEST(PkgOptions, WrongUsageSaysWhatIsWrong)
{
    const struct {
        std::vector<std::string> Args;
        std::string Says;
    } cases[] = {
        {{}, "no COMMAND given"},
        {{"frob"}, "unknown command 'frob'"},
        {{"help", "frob"}, "no help for 'frob'"},
        {{"info"}, "no package FILE given"},
        {{"info", "--force", "a"}, "unknown option '--force'"},
        {{"info", "--json=yes", "a"}, "option --json takes no value"},
        {{"create", "--description", "d", "-o", "o"}, "missing --image"},
        {{"create", "--image", "i", "-o", "o"}, "missing --description"},
        {{"create", "--image", "i", "--description", "d"}, "missing -o"},
        {{"create", "--image", "i", "--description", "d", "-o", "o", "extra"}, "unexpected argument 'extra'"},
        {{"create", "--image", "i", "--image", "j", "--description", "d", "-o", "o"}, "--image given twice"},
        {{"create", "--image"}, "--image needs a value"},
        {{"extract", "-o", "img"}, "no package FILE given"},
        {{"extract", "a", "b", "-o", "img"}, "'b' is one too many"},
        {{"extract", "a"}, "missing -o"},
        {{"extract", "a", "--json", "-o", "img"}, "unknown option '--json'"},
    };
    for (const auto& c : cases) {
        const PkgTest::TRun run = PkgTest::Pkg(c.Args);
        EXPECT_EQ(run.Status, ExitUsage) << c.Says;
        EXPECT_NE(run.Err.find(c.Says), std::string::npos) << run.Err;
        EXPECT_NE(run.Err.find("--help"), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out, "");
    }
}

TEST(PkgOptions, HelpForEachCommand)
{
    const struct {
        std::vector<std::string> Args;
        std::string Starts;
    } cases[] = {
        {{"--help"}, "Usage: kelvo-pkg COMMAND"},
        {{"help"}, "Usage: kelvo-pkg COMMAND"},
        {{"help", "info"}, "Usage: kelvo-pkg info"},
        {{"info", "--help"}, "Usage: kelvo-pkg info"},
        {{"create", "-h"}, "Usage: kelvo-pkg create"},
        {{"extract", "p.upg", "--help"}, "Usage: kelvo-pkg extract"},
    };
    for (const auto& c : cases) {
        const PkgTest::TRun run = PkgTest::Pkg(c.Args);
        EXPECT_EQ(run.Status, ExitOk) << c.Starts;
        EXPECT_EQ(run.Out.rfind(c.Starts, 0), 0u) << run.Out;
        EXPECT_EQ(run.Err, "");
    }
}

}  // namespace
