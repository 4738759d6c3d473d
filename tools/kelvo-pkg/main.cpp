// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-pkg: inspects and builds firmware packages for the Kelvo Loader.
#include "signature/SecretBytes.h"
#include "tools/common/ToolMain.h"
#include "tools/common/ToolText.h"
#include "tools/kelvo-pkg/PkgCommands.h"
#include "tools/kelvo-pkg/SafeWrite.h"

#include <iostream>
#include <string>

static int Main(int argc, char** argv)
{
    // Passphrases and secret keys pass through this process's memory: no
    // core dump and no other user's debugger may read it.
    KelvoSignature::KeepOutOfCoreDumps();
    KelvoPkg::RemoveTemporaryFileOnSignals();
    const int status = KelvoPkg::RunKelvoPkg(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
    if (const auto failure = KelvoTool::StandardOutputFailure()) {
        std::cerr << "kelvo-pkg: " << *failure << "\n";
        return KelvoPkg::ExitFailed;
    }
    return status;
}

int main(int argc, char** argv) { return KelvoTool::RunMain("kelvo-pkg", Main, argc, argv); }
