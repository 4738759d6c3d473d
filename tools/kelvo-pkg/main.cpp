// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-pkg: inspects and builds firmware packages for the Kelvo Loader.
#include "signature/SecretBytes.h"
#include "tools/kelvo-pkg/PkgCommands.h"
#include "tools/kelvo-pkg/SafeWrite.h"
#include "tools/ToolText.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

static int Main(int argc, char** argv)
{
    // Passphrases and secret keys pass through this process's memory: no
    // core dump and no other user's debugger may read it.
    KelvoSignature::KeepOutOfCoreDumps();
    KelvoPkg::RemoveTemporaryFileOnSignals();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args.front() == "--version") {
        std::cout << ToolText::Version("kelvo-pkg") << std::flush;
        return std::cout.fail() ? KelvoPkg::ExitFailed : KelvoPkg::ExitOk;
    }
    const int status = KelvoPkg::RunKelvoPkg(args, std::cout, std::cerr);
    // What was printed must have arrived: a full disk or a closed pipe behind
    // standard output is a failure, and says so.
    errno = 0;
    std::cout.flush();
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno;
    if (flushed && !std::cout.fail() && !std::ferror(stdout))
        return status;
    std::cerr << "kelvo-pkg: cannot write to standard output"
              << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << "\n";
    return KelvoPkg::ExitFailed;
}

int main(int argc, char** argv) { return ToolText::RunMain("kelvo-pkg", Main, argc, argv); }
