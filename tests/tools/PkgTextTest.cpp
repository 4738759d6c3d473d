// SPDX-License-Identifier: GPL-3.0-or-later
// The pieces of kelvo-pkg below its commands: what an upload of a file of a
// given size sends, and the command line.
#include "tests/tools/PkgTestSupport.h"
#include "tools/kelvo-pkg/PkgCommands.h"
#include "tools/kelvo-pkg/PkgOptions.h"
#include "upload/UploadPlan.h"

#include <gtest/gtest.h>

using namespace KelvoUpload;
using namespace std::string_literals;
using namespace KelvoPkg;

namespace {

// Checks three layers by tables and single calls: the upload plan computed from a file size, the
// options parsed from an argument list, and the status and text a user gets for wrong usage or
// help. The parser is called directly where its fields matter; usage errors and help go through
// the whole tool in this process, since only there do exit status and the two streams exist. No
// test here needs a file to exist.
TEST(UploadPlan, FollowsTheBlockLimit)
{
    // The sizes sit on both sides of each limit. A started block of 128 bytes counts as a whole
    // one, so 129 bytes make 2 blocks, and both counts stop at 256 blocks, 256 * 128 = 32768
    // bytes. 32641 is 255 * 128 + 1, the first size to need block 256, and from there on no end
    // datagram is expected.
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
    // A value may follow its option after '=' or as the next argument; taken the second way, it
    // may begin with a dash.
    TPkgOptions create = ParsePkgArgs({"create", "--image=a.bin", "--description", "-beta-", "-o", "x.upg", "--force"});
    EXPECT_EQ(create.Command, TPkgCommand::Create);
    EXPECT_EQ(create.Image, "a.bin");
    EXPECT_EQ(create.Description, "-beta-");
    EXPECT_EQ(create.Output, "x.upg");
    EXPECT_TRUE(create.Force);

    // An empty description counts as given, unlike a missing one, which is a usage error.
    EXPECT_EQ(ParsePkgArgs({"create", "--image", "a", "--description=", "--output=o"}).Description, "");

    // Options may follow a file name, and after "--" even names with a leading dash are files.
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
    // Says is only a part of the message, so the wording around it may change without breaking a
    // case.
    const struct {
        std::vector<std::string> Args;
        std::string Says;
    } cases[] = {
        {{}, "no COMMAND given"},
        {{"frob"}, "unknown command 'frob'"},
        // The program's own options, before a command.
        {{"-"}, "unknown option '-'"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--version", "info"}, "unexpected argument 'info'"},
        {{"--version", "--version"}, "option --version given twice"},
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
    // Each error must also point to --help and leave standard output empty, so a script reading
    // that gets nothing.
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
    // Asking for help wins over missing arguments: "create -h" succeeds without any of the options
    // create requires.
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
        {{"--version"}, "kelvo-pkg " KELVO_VERSION "\n"},
        {{"--help", "--version"}, "Usage: kelvo-pkg COMMAND"},  // help comes first
    };
    for (const auto& c : cases) {
        const PkgTest::TRun run = PkgTest::Pkg(c.Args);
        EXPECT_EQ(run.Status, ExitOk) << c.Starts;
        // rfind from position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(run.Out.rfind(c.Starts, 0), 0u) << run.Out;
        EXPECT_EQ(run.Err, "");
    }
}

}  // namespace
