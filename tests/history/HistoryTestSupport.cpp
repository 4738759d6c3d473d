// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/history/HistoryTestSupport.h"

#include "crypto/Sha256.h"

namespace HistoryTest {

// Makes the start and end rows that history tests store and runs built programs for them. A test
// passes in what it varies, may overwrite other fields of the returned start row, and then gives
// the row to a history; RunTool afterwards starts a program and returns what it printed.
KelvoHistory::TRunStart Start(const std::string& Device, const std::string& ImageSha256, const std::string& Started,
                              const std::string& Invocation)
{
    KelvoHistory::TRunStart run;
    run.Invocation = Invocation;
    run.Started = Started;
    run.Program = "kelvo-upload";
    run.Version = "1.0.0";
    run.User = "operator";
    run.Host = "maint-host";
    run.Device = Device;
    run.PackageName = "kelvo-3.2.upg";
    run.Description = "Kelvo v3 firmware 3.2";
    run.ImageSha256 = ImageSha256;
    run.ImageBytes = 32768;
    run.PlannedBlocks = 256;
    return run;
}

KelvoHistory::TRunEnd End(const std::string& Result, int Blocks, std::optional<int> Errno, double Seconds,
                          const std::string& Ended)
{
    // The braces fill TRunEnd by position: the end time comes first and the result third, unlike
    // the parameters above.
    return {Ended, Blocks, Result, Errno, Seconds};
}

std::string ShaOf(const std::string& Image) { return KelvoCrypto::Sha256Hex(Image); }

TToolRun RunTool(const std::string& Program, const std::vector<std::string>& Args,
                 const std::map<std::string, std::string>& Env)
{
    TProgramStart start;
    // The program is its own argv[0], so Args begin with the first word a user would type after
    // it.
    start.Argv = {Program};
    start.Argv.insert(start.Argv.end(), Args.begin(), Args.end());
    start.Env = Env;
    return RunProgram(start);
}

}  // namespace HistoryTest
