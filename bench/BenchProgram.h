// SPDX-License-Identifier: GPL-3.0-or-later
// How every benchmark runs as a program: its command line read on the
// tools' walker (its usage on --help, and on a mistake with exit 2), and a
// measure that fails ending it.
#pragma once

#include "tools/common/ToolOptions.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace Bench {

// Ends the measure: main() reports it, and the scratch files are removed on
// the way out.
struct TFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void Die(const std::string& Text) { throw TFailure(Text); }

// Runs Measure: main()'s status, 1 with the reason on standard error when
// a measure failed (after what the table printed so far).
template <typename TMeasure>
int Run(const char* Program, TMeasure Measure)
{
    try {
        Measure();
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", Program, error.what());
        return 1;
    }
    return 0;
}

[[noreturn]] inline void UsageError(const char* Program, const char* Usage, const std::string& Text)
{
    std::fputs(Usage, stderr);
    std::fprintf(stderr, "%s: %s\n", Program, Text.c_str());
    std::exit(2);
}

// The options of the command line walked by Table (which takes no
// operands); Read(given) takes each, throwing KelvoTool::EUsage for a
// value it refuses. --help prints Usage and exits 0.
template <typename TRead>
void ReadOptions(const char* Program, const char* Usage, std::span<const KelvoTool::TOption> Table, int Argc,
                 char** Argv, TRead Read)
{
    try {
        const KelvoTool::TCommandLine line = KelvoTool::Parse(Table, std::vector<std::string>(Argv + 1, Argv + Argc));
        if (line.Help) {
            std::fputs(Usage, stdout);
            std::exit(0);
        }
        if (!line.Operands.empty())
            UsageError(Program, Usage, "unexpected argument '" + line.Operands.front().Text + "'");
        for (const KelvoTool::TGiven& given : line.Options)
            Read(given);
    } catch (const KelvoTool::EUsage& error) {
        UsageError(Program, Usage, error.Message());
    }
}

}  // namespace Bench
