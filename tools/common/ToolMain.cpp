// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/common/ToolMain.h"

#include "tools/common/ExitStatus.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>

namespace KelvoTool {

int RunMain(const char* Program, int (*Main)(int, char**), int Argc, char** Argv)
{
    try {
        return Main(Argc, Argv);
    } catch (const std::bad_alloc&) {
        // Written straight from Program, without building a std::string that would need memory
        // again. Other exceptions pass through to the caller.
        std::fprintf(stderr, "%s: out of memory\n", Program);
        return ExitFailed;
    }
}

std::optional<std::string> StandardOutputError()
{
    // Successful calls do not reset errno, so an old value could otherwise be reported as the
    // reason.
    errno = 0;
    std::cout.flush();
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno;
    // The stream flags remember a write that failed earlier, even when this flush succeeds. errno
    // may then be 0, and EIO stands in for the reason.
    if (flushed && !std::cout.fail() && !std::ferror(stdout))
        return std::nullopt;
    return std::strerror(error != 0 ? error : EIO);
}

std::optional<std::string> StandardOutputFailure()
{
    const std::optional<std::string> error = StandardOutputError();
    if (!error)
        return std::nullopt;
    return "cannot write to standard output: " + *error;
}

int Answer(const char* Program, const std::string& Text)
{
    // The result is not needed here: a failed write sets the stream's error flag, which
    // StandardOutputFailure() reads.
    std::fputs(Text.c_str(), stdout);
    if (const auto failure = StandardOutputFailure()) {
        std::fprintf(stderr, "%s: %s\n", Program, failure->c_str());
        return ExitFailed;
    }
    return ExitOk;
}

}  // namespace KelvoTool
