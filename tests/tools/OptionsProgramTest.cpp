// SPDX-License-Identifier: GPL-3.0-or-later
// The four built tools, run as a user runs them, given the same wrong command
// lines: each answers alike, with exit status 2, nothing on standard output
// and the same words on standard error, then where help is.
#include "tests/support/ChildProgram.h"
#include "tests/support/ScratchDir.h"

#include <gtest/gtest.h>

namespace {

using TRun = TProgramRun;

// Runs Argv in its own session (no terminal), standard input from
// /dev/null, with the sanitizers' settings and no upload history. A wrong
// command line ends the program at once; one that was taken (kelvo-devsim
// would serve on) is killed after a minute and fails the test.
TRun RunTool(const TScratchDir& Scratch, std::vector<std::string> Argv)
{
    TProgramStart start;
    start.Argv = std::move(Argv);
    start.Env = {{"KELVO_HISTORY", "off"}, {"KELVO_TRUSTED_KEYS", Scratch.Path()}};
    start.NewSession = true;
    return RunProgram(start, std::chrono::seconds(60));
}

// A tool, and what differs between them in the cases below.
struct TTool {
    std::string Program;
    std::string Name;               // as it names itself in a complaint
    std::vector<std::string> Lead;  // the words before the options (a command)
    std::string Flag, Value;        // one option of each kind
    std::vector<std::string> EqualsArgs;  // a value given with '=' that the tool's own check refuses
    std::string EqualsSays;
    std::vector<std::string> EndArgs;     // options after "--", taken as operands
    std::string EndSays;
};

const TTool Tools[] = {
    {KELVO_UPLOAD_PROGRAM, "kelvo-upload", {}, "--json", "--wait",
     {"--wait=soon"}, "option --wait takes a whole number from 0 to 600000, not 'soon'",
     {"--", "--json", "--wait"}, "'--json' is no package: the package comes first and its name ends in .upg"},
    {KELVO_PKG_PROGRAM, "kelvo-pkg create", {"create"}, "--force", "--image",
     {"--image=", "--description", "d", "-o", "o"}, "option --image is empty; it needs a file name",
     {"--image", "i", "--description", "d", "-o", "o", "--", "--force", "--image"}, "unexpected argument '--force'"},
    {KELVO_HISTORY_PROGRAM, "kelvo-history", {}, "--json", "--device",
     {"--device=host.example"}, "--device takes a dotted IPv4 address such as 192.168.1.173, not 'host.example'",
     {"--", "--json", "--device"}, "unexpected argument '--json' (kelvo-history takes options only)"},
    // Its own address: a command line wrongly taken would serve there, not
    // on 127.0.0.1, until the test ends it.
    {KELVO_DEVSIM_PROGRAM, "kelvo-devsim", {"--address", "127.0.19.7"}, "--quiet", "--delay",
     {"--delay=soon"}, "option --delay takes a whole number from 0 to 600000, not 'soon'",
     {"--", "--quiet", "--delay"}, "unexpected argument '--quiet' (kelvo-devsim takes options only)"},
};

TEST(ToolsCommandLine, EveryToolRefusesTheSameMistakesAlike)
{
    TScratchDir scratch;
    for (const TTool& tool : Tools) {
        const struct {
            std::vector<std::string> Args;
            std::string Says;
        } cases[] = {
            {{tool.Flag, tool.Flag}, "option " + tool.Flag + " given twice"},
            {{tool.Value, "1", tool.Value + "=2"}, "option " + tool.Value + " given twice"},
            {{"-h", "--help"}, "option --help given twice"},
            {{tool.Flag + "=yes"}, "option " + tool.Flag + " takes no value"},
            {{"--bogus"}, "unknown option '--bogus'"},
            {{"--bogus=1"}, "unknown option '--bogus=1'"},
            {{"--bogus\x1b[2J"}, "unknown option '--bogus\\x1B[2J'"},  // cannot clear the screen
            {{tool.Value}, "option " + tool.Value + " needs a value"},
            {tool.EqualsArgs, tool.EqualsSays},
            {tool.EndArgs, tool.EndSays},
        };
        for (const auto& c : cases) {
            std::vector<std::string> argv = {tool.Program};
            argv.insert(argv.end(), tool.Lead.begin(), tool.Lead.end());
            argv.insert(argv.end(), c.Args.begin(), c.Args.end());
            SCOPED_TRACE(::testing::PrintToString(argv));
            const TRun run = RunTool(scratch, argv);
            EXPECT_EQ(run.Status, 2);
            EXPECT_EQ(run.Out, "");
            EXPECT_EQ(run.Err, tool.Name + ": " + c.Says + "\nTry '" + tool.Name + " --help'.\n");
        }
    }
}

// --help and --version whose text cannot reach standard output (a full
// disk) fail, in the same words in every tool.
TEST(ToolsCommandLine, EveryToolSaysWhenItsAnswerCannotBeWritten)
{
    TScratchDir scratch;
    for (const TTool& tool : Tools) {
        const std::string name = tool.Name.substr(0, tool.Name.find(' '));
        for (const char* option : {"--help", "--version"}) {
            TProgramStart start;
            start.Argv = {tool.Program, option};
            start.Env = {{"KELVO_HISTORY", "off"}, {"KELVO_TRUSTED_KEYS", scratch.Path()}};
            start.NewSession = true;
            start.OutPath = "/dev/full";
            SCOPED_TRACE(name + " " + option);
            const TRun run = RunProgram(start, std::chrono::seconds(60));
            EXPECT_EQ(run.Status, 1);
            EXPECT_EQ(run.Err, name + ": cannot write to standard output: No space left on device\n");
        }
    }
}

// kelvo-upload takes more device lists and more trusted keys, and never a
// password from the command line.
TEST(ToolsCommandLine, UploadRepeatsOnlyListsAndKeys)
{
    TScratchDir scratch;
    const struct {
        std::vector<std::string> Args;
        std::string Says;
    } cases[] = {
        {{"--devices", "a", "--trusted-key", "k1", "--devices=b", "--trusted-key", "k2"}, "no package given"},
        {{"--password", "secret"},
         "the password is never taken from the command line (others can read it there): "
         "use --password-file FILE or KELVO_PASSWORD"},
        {{"--password=secret"},
         "the password is never taken from the command line (others can read it there): "
         "use --password-file FILE or KELVO_PASSWORD"},
        {{"--password-file", "a", "--password-file", "b"}, "option --password-file given twice"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {KELVO_UPLOAD_PROGRAM};
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        SCOPED_TRACE(::testing::PrintToString(argv));
        const TRun run = RunTool(scratch, argv);
        EXPECT_EQ(run.Status, 2);
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err, "kelvo-upload: " + c.Says + "\nTry 'kelvo-upload --help'.\n");
    }
}

}  // namespace
