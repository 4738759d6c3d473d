// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-pkg: inspects and builds firmware packages for the Kelvo Loader.
#include "tools/kelvo-pkg/PkgCommands.h"
#include "tools/kelvo-pkg/SafeWrite.h"

#include <iostream>

int main(int argc, char** argv)
{
    KelvoPkg::RemoveTemporaryFileOnSignals();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args.front() == "--version") {
        std::cout << "kelvo-pkg " KELVO_VERSION "\n" << std::flush;
        return std::cout.fail() ? KelvoPkg::ExitFailed : KelvoPkg::ExitOk;
    }
    const int status = KelvoPkg::RunKelvoPkg(args, std::cout, std::cerr);
    std::cout.flush();
    return std::cout.fail() ? KelvoPkg::ExitFailed : status;
}
