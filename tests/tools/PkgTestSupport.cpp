// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/tools/PkgTestSupport.h"

#include "tools/kelvo-pkg/PkgCommands.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

namespace PkgTest {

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
    TScratchDir captured;
    const std::string outPath = captured.File("out"), errPath = captured.File("err");
    std::vector<std::string> argv{KELVO_PKG_PROGRAM};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("cannot start kelvo-pkg");
    if (child == 0) {
        const std::string& stdoutPath = StdoutPath.empty() ? outPath : StdoutPath;
        const int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        if (FileSizeLimit) {
            // A write past the limit then fails with EFBIG instead of ending
            // the program.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{static_cast<rlim_t>(*FileSizeLimit), static_cast<rlim_t>(*FileSizeLimit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(127);
        }
        alarm(TimeLimitSeconds);  // kept across exec
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    TRun run;
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.Out = captured.Read("out").value_or("");
    run.Err = captured.Read("err").value_or("");
    return run;
}

}  // namespace PkgTest
