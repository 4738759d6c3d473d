// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the kelvo-pkg tests: a scratch directory, file contents,
// and running the tool in this process or as its own program.
#pragma once

#include "tests/support/ChildProgram.h"
#include "tests/support/ScratchDir.h"

#include <optional>
#include <string>
#include <vector>

namespace PkgTest {

using ::TScratchDir;

// Size bytes that hold every byte value (NUL and 0x1A included) in an order
// that differs from block to block.
std::string Pattern(std::size_t Size, unsigned Seed = 1);

using TRun = TProgramRun;

// kelvo-pkg run inside this process.
TRun Pkg(const std::vector<std::string>& Args);

// The kelvo-pkg program run as a child process, with its file size limited to
// FileSizeLimit bytes when that is given (a write beyond it then fails), and
// its standard output going to StdoutPath when that is given (Out is then
// empty). A program that runs longer than TimeLimit is killed (its Status is
// then 128 + SIGALRM), so a hang fails the test instead of stopping it.
constexpr unsigned TimeLimitSeconds = 20;
TRun PkgProgram(const std::vector<std::string>& Args, std::optional<long> FileSizeLimit = std::nullopt,
                const std::string& StdoutPath = "");

}  // namespace PkgTest
