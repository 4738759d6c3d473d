// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/tools/PkgTestSupport.h"

#include "tools/kelvo-pkg/PkgCommands.h"

#include <sstream>

namespace PkgTest {

// Gives the tests two ways to run the tool that end in the same result type: a direct call whose
// two streams are caught in strings, and a child process that inherits environment and input.
std::string Pattern(std::size_t Size, unsigned Seed) { return PatternText(Size, Seed); }

TRun Pkg(const std::vector<std::string>& Args)
{
    std::ostringstream out, err;
    TRun run;
    run.Status = KelvoPkg::RunKelvoPkg(Args, out, err);
    run.Out = out.str();
    run.Err = err.str();
    return run;
}

TRun PkgProgram(const std::vector<std::string>& Args, std::optional<long> FileSizeLimit,
                const std::string& StdoutPath)
{
    TProgramStart start;
    // The program comes first in Argv, so Args starts with the command, as it does for Pkg.
    start.Argv = {KELVO_PKG_PROGRAM};
    start.Argv.insert(start.Argv.end(), Args.begin(), Args.end());
    start.Environment = TProgramStart::TEnvironment::Inherited;
    start.Input = TProgramStart::TInput::Inherited;
    start.OutPath = StdoutPath;
    start.FileSizeLimit = FileSizeLimit;
    return RunProgram(start, std::chrono::seconds(20));
}

}  // namespace PkgTest
