// SPDX-License-Identifier: GPL-3.0-or-later
// The tools' shared option walker, on one table of every kind of option: what
// it takes, in which order, and what it refuses with which words; and the
// one number parser of option values.
#include "tools/common/ToolOptions.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using KelvoTool::TProblem;

enum class TOpt { Address, Wait, Json, Quiet, Key };

constexpr KelvoTool::TOption Table[] = {
    KelvoTool::Value(TOpt::Address, "--address", "-a"), KelvoTool::Value(TOpt::Wait, "--wait"),
    KelvoTool::Flag(TOpt::Json, "--json"),              KelvoTool::Flag(TOpt::Quiet, "--quiet", "-q"),
    KelvoTool::Repeatable(TOpt::Key, "--key"),          KelvoTool::Help,
    KelvoTool::Version,
};

// A command line as "name=value" for options (each checked to carry the
// value of its name), "help" and "version", and "#index:text" for operands.
std::vector<std::string> Shown(const KelvoTool::TCommandLine& Line)
{
    std::vector<std::string> shown;
    for (const KelvoTool::TGiven& given : Line.Options) {
        const auto known = std::find_if(std::begin(Table), std::end(Table),
                                        [&](const KelvoTool::TOption& Option) { return Option.Id == given.Id; });
        EXPECT_EQ(known->Long, given.Name);
        shown.push_back(given.Name + "=" + given.Value);
    }
    if (Line.Help)
        shown.push_back("help");
    if (Line.Version)
        shown.push_back("version");
    for (const KelvoTool::TOperand& operand : Line.Operands)
        shown.push_back("#" + std::to_string(operand.Index) + ":" + operand.Text);
    return shown;
}

TEST(ToolOptions, TakesEveryFormOfOption)
{
    const struct {
        std::vector<std::string> Args;
        std::vector<std::string> Shown;
    } cases[] = {
        {{}, {}},
        {{"--address", "127.0.0.2"}, {"--address=127.0.0.2"}},
        {{"--address=127.0.0.2"}, {"--address=127.0.0.2"}},
        {{"-a", "127.0.0.2"}, {"--address=127.0.0.2"}},  // told by its long name
        {{"--wait="}, {"--wait="}},                         // an empty value is a value
        {{"--wait=a=b"}, {"--wait=a=b"}},                   // the first '=' ends the name
        {{"--wait", "-5"}, {"--wait=-5"}},                  // the next argument, whatever it looks like
        {{"--wait", "--json"}, {"--wait=--json"}},
        {{"--json", "-q", "-h", "--version"}, {"--json=", "--quiet=", "help", "version"}},
        {{"--version"}, {"version"}},
        {{"--key", "a", "--key=b", "--key", "a"}, {"--key=a", "--key=b", "--key=a"}},  // in order, kept all
        {{"x", "--json", "y"}, {"--json=", "#0:x", "#2:y"}},
        {{"-", ""}, {"#0:-", "#1:"}},  // standard input and an empty name are operands
        {{"--", "--json", "-q", "--"}, {"#1:--json", "#2:-q", "#3:--"}},
        {{"--json", "--", "x"}, {"--json=", "#2:x"}},
        {{"--address", "--", "--json"}, {"--address=--", "--json="}},  // a value, not the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Args));
        EXPECT_EQ(Shown(KelvoTool::Parse(Table, c.Args)), c.Shown);
    }
}

TEST(ToolOptions, StartsWhereTold)
{
    // A tool with a command word first walks what follows it.
    const KelvoTool::TCommandLine line = KelvoTool::Parse(Table, {"--bogus", "--json", "f"}, 1);
    EXPECT_EQ(Shown(line), (std::vector<std::string>{"--json=", "#2:f"}));
    EXPECT_TRUE(line.Has(TOpt::Json));
    EXPECT_FALSE(line.Has(TOpt::Quiet));
    EXPECT_EQ(line.Options.front().As<TOpt>(), TOpt::Json);
}

TEST(ToolOptions, RefusesWithOneTextEach)
{
    const struct {
        std::vector<std::string> Args;
        TProblem Problem;
        std::string Option, Says;
    } cases[] = {
        {{"--bogus"}, TProblem::Unknown, "--bogus", "unknown option '--bogus'"},
        {{"--bogus=1"}, TProblem::Unknown, "--bogus", "unknown option '--bogus=1'"},
        {{"-x"}, TProblem::Unknown, "-x", "unknown option '-x'"},
        {{"-a=127.0.0.2"}, TProblem::Unknown, "-a=127.0.0.2", "unknown option '-a=127.0.0.2'"},  // long only
        {{"-qa"}, TProblem::Unknown, "-qa", "unknown option '-qa'"},                             // no bundling
        {{"--jso"}, TProblem::Unknown, "--jso", "unknown option '--jso'"},                       // no prefixes
        {{"--wait", "1", "--wait", "2"}, TProblem::Repeated, "--wait", "option --wait given twice"},
        {{"--wait", "1", "--wait=1"}, TProblem::Repeated, "--wait", "option --wait given twice"},
        {{"-a", "x", "--address", "y"}, TProblem::Repeated, "--address", "option --address given twice"},
        {{"--address", "x", "-a", "y"}, TProblem::Repeated, "-a", "option --address given twice"},
        {{"--json", "--json"}, TProblem::Repeated, "--json", "option --json given twice"},
        {{"-h", "--help"}, TProblem::Repeated, "--help", "option --help given twice"},
        {{"--json=yes"}, TProblem::TakesNoValue, "--json", "option --json takes no value"},
        {{"--quiet="}, TProblem::TakesNoValue, "--quiet", "option --quiet takes no value"},
        {{"--wait"}, TProblem::NeedsValue, "--wait", "option --wait needs a value"},
        {{"x", "-a"}, TProblem::NeedsValue, "-a", "option -a needs a value"},
        // The first fault is the one told.
        {{"--json", "--bogus", "--wait"}, TProblem::Unknown, "--bogus", "unknown option '--bogus'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Args));
        try {
            KelvoTool::Parse(Table, c.Args);
            ADD_FAILURE() << "accepted";
        } catch (const KelvoTool::EBadOption& error) {
            EXPECT_EQ(error.Problem(), c.Problem);
            EXPECT_EQ(error.Option(), c.Option);
            EXPECT_EQ(std::string(error.what()), c.Says);
        }
    }
}

TEST(ToolOptions, ReadsNumbersInDecimalOrHexadecimal)
{
    const struct {
        std::string Text;
        long long Value;
    } taken[] = {
        {"0", 0}, {"21", 21}, {"0x15", 21}, {"0X15", 21}, {"0xff", 255}, {"0xFF", 255}, {"007", 7}, {"256", 256},
    };
    for (const auto& c : taken)
        EXPECT_EQ(KelvoTool::Number("--byte", c.Text, 0, 256), c.Value) << c.Text;
    for (const std::string refused : {"", "x", "-1", "257", "0x101", "0x", "0x-1", "1.5", " 1", "1 ", "+1", "1e2",
                                      "99999999999999999999"}) {
        SCOPED_TRACE(refused);
        try {
            KelvoTool::Number("--byte", refused, 0, 256);
            ADD_FAILURE() << "accepted";
        } catch (const KelvoTool::EUsage& error) {
            EXPECT_EQ(error.Message(), "option --byte takes a whole number from 0 to 256, not '" + refused + "'");
        }
    }
}

}  // namespace
