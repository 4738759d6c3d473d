// SPDX-License-Identifier: GPL-3.0-or-later
// The command line of kelvo-pkg: one parse function from the arguments to the
// options, and the --help texts.
#pragma once

#include "tools/common/ToolOptions.h"

#include <optional>
#include <string>
#include <vector>

namespace KelvoPkg {

enum class TPkgCommand { None, Info, Create, Extract, Keygen, Sign, Verify };

struct TPkgOptions {
    TPkgCommand Command = TPkgCommand::None;
    bool Help = false;   // show the command's --help text and do nothing else
    bool Version = false;  // show the program's version and do nothing else
    bool Json = false;   // info: one JSON object per file
    bool Force = false;  // create, extract, keygen: replace an existing output file
    bool Unencrypted = false;  // keygen -W: a secret key without a passphrase
    std::vector<std::string> Files;  // info, sign: the packages; extract, verify: the one package
    std::string Image;                       // create --image
    std::optional<std::string> Description;  // create --description, as typed
    std::string Output;                      // create, extract -o
    std::string PublicKey;                   // keygen, verify -p
    std::string SecretKey;                   // keygen, sign -s
    std::optional<std::string> PassphraseFile;  // keygen, sign --passphrase-file
    std::optional<std::string> TrustedComment;  // sign -t: a field added to the trusted comment
    std::optional<std::string> SignatureFile;   // sign, verify -x: in place of FILE.minisig
};

// Arguments that do not make a command. The message says what is wrong and
// where help is.
using KelvoTool::EUsage;

// Args are the arguments after the program name. Throws EUsage.
TPkgOptions ParsePkgArgs(const std::vector<std::string>& Args);

// The --help text of a command, or the program's for TPkgCommand::None.
const char* HelpText(TPkgCommand Command);

}  // namespace KelvoPkg
