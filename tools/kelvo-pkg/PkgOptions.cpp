// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-pkg/PkgOptions.h"

#include "text/Latin1.h"
#include "text/Terminal.h"
#include "tools/common/ToolOptions.h"

#include <string_view>

namespace KelvoPkg {

using KelvoText::ForTerminal;
using KelvoText::FromUtf8;

namespace {

// Turns the arguments of kelvo-pkg into a checked TPkgOptions and holds the help texts.
// ParsePkgArgs finds the command, Walk parses the rest with the table from OptionsOf, Set stores
// each option, and Check tests the combination the command needs. Complaints go through Wrong,
// which throws EUsage, so options that come back without Help or Version have passed Check. The
// option constants serve both OptionsOf and the complaints. The help texts are separate literals
// and must be changed by hand along with the tables and the rules in Check.
constexpr const char* ProgramHelp =
    "Usage: kelvo-pkg COMMAND [OPTION]... [FILE]...\n"
    "Inspect, build and sign firmware packages (*.upg) for the Kelvo Loader.\n"
    "\n"
    "Commands:\n"
    "  info [--json] FILE...\n"
    "      show what the loader lists for each package and what an upload sends\n"
    "  create --image IMAGE --description TEXT -o OUT.upg [--force]\n"
    "      build a package from a firmware image and a description\n"
    "  extract FILE -o IMAGE [--force]\n"
    "      write the image bytes that an upload of FILE sends\n"
    "  keygen -p KEY.pub -s KEY.key [-W] [--force]\n"
    "      make a key pair for signing packages (minisign's formats)\n"
    "  sign -s KEY.key [-t COMMENT] [-x SIGFILE] FILE...\n"
    "      sign each package: FILE.minisig beside it\n"
    "  verify -p KEY.pub [-x SIGFILE] FILE\n"
    "      check a package's signature and say who signed it\n"
    "  help [COMMAND]\n"
    "      show this text, or a command's\n"
    "\n"
    "Run 'kelvo-pkg COMMAND --help' for a command's options.\n"
    "\n"
    "Options:\n"
    "  -h, --help  show this text\n"
    "  --version   show the program's version\n"
    "\n"
    "Exit status: 0 done; 1 a file could not be read or written, or was refused;\n"
    "2 wrong usage; 3 verify refused the package's signature.\n";

// The help texts carry numbers such as 32768 as plain text, so a change of a limit in the code
// does not reach them by itself.
constexpr const char* InfoHelp =
    "Usage: kelvo-pkg info [--json] FILE...\n"
    "For each package FILE, show its file name, its description as the loader's\n"
    "list shows it (each byte as its Latin-1 character), its size, the image bytes\n"
    "an upload sends (at most 32768), the number of block datagrams, whether the\n"
    "end datagram follows, and the list entry the loader shows.\n"
    "A file that cannot be read, or whose bytes are not what its size tells (a\n"
    "file of /proc or /sys), is reported on stderr and the others are still\n"
    "shown; the exit status is then 1.\n"
    "\n"
    "Options:\n"
    "  --json      one JSON object per file, one per line, in plain ASCII\n"
    "  -h, --help  show this text\n";

// This describes the layout that BuildPackage writes, including the NUL that is left out at
// exactly 256 bytes, and the refusals of CheckOutput and ReadImage. Scripts rely on such promises,
// so the text and those functions belong together.
constexpr const char* CreateHelp =
    "Usage: kelvo-pkg create --image IMAGE --description TEXT -o OUT.upg [--force]\n"
    "Write a package: the image at offset 0, zero bytes up to offset 262144, and\n"
    "the description there, ended by a NUL byte when shorter than 256 bytes.\n"
    "The package is written to a temporary file beside OUT.upg and renamed into\n"
    "place, so a failure leaves no half-written package.\n"
    "An upload sends the first 32768 bytes of a package: an image shorter than\n"
    "that reaches the device followed by the zero bytes after it.\n"
    "\n"
    "Options:\n"
    "  --image IMAGE       the firmware image, at most 32768 bytes\n"
    "  --description TEXT  the description, typed as UTF-8; it is stored as\n"
    "                      Latin-1, one byte a character, at most 256 bytes\n"
    "  -o, --output OUT    the package to write; the loader lists names ending\n"
    "                      in .upg\n"
    "  --force             replace OUT if it is a regular file that exists\n"
    "                      (refused otherwise); a directory, symbolic link,\n"
    "                      device or FIFO is never replaced, nor IMAGE itself\n"
    "  -h, --help          show this text\n"
    "\n"
    "IMAGE must be a regular file: a FIFO or device, which could keep kelvo-pkg\n"
    "waiting, is refused.\n";

// The zero bytes come from the gap BuildPackage leaves before the description: an image of 1000
// bytes put in by create comes back from extract as 32768 bytes, and its original length is not
// recorded.
constexpr const char* ExtractHelp =
    "Usage: kelvo-pkg extract FILE -o IMAGE [--force]\n"
    "Write exactly the image bytes that an upload of the package FILE sends: its\n"
    "first 32768 bytes at most, without the 0x1A fill of a short last block.\n"
    "For a package made by create these are the image and the zero bytes after\n"
    "it, up to 32768.\n"
    "\n"
    "Options:\n"
    "  -o, --output IMAGE  the image file to write\n"
    "  --force             replace IMAGE if it is a regular file that exists\n"
    "                      (refused otherwise); a directory, symbolic link,\n"
    "                      device or FIFO is never replaced, nor FILE itself\n"
    "  -h, --help          show this text\n"
    "\n"
    "FILE must hold what its size tells: a file of /proc or /sys is refused,\n"
    "as info refuses it.\n";

// -W and --passphrase-file are listed side by side here, but Check refuses them together. It also
// refuses the same name for both key files.
constexpr const char* KeygenHelp =
    "Usage: kelvo-pkg keygen -p KEY.pub -s KEY.key [-W] [--force]\n"
    "Make an Ed25519 key pair in minisign's formats: the public key for\n"
    "kelvo-upload --trusted-key (and minisign -V -p), the secret key for\n"
    "kelvo-pkg sign (and minisign -S -s). The secret key is encrypted with a\n"
    "passphrase asked twice on the terminal without echo, and written readable\n"
    "by its owner alone (0600).\n"
    "\n"
    "Options:\n"
    "  -p, --public-key FILE   the public key file to write\n"
    "  -s, --secret-key FILE   the secret key file to write\n"
    "  -W, --unencrypted       no passphrase: the secret key is stored as is\n"
    "                          (for automated builds; guard the file)\n"
    "  --passphrase-file FILE  the passphrase is the first line of FILE\n"
    "  --force                 replace existing key files (refused otherwise)\n"
    "  -h, --help              show this text\n";

// The text for -t does not mention that an empty COMMENT or one with a line end is refused; Check
// tells the user then.
constexpr const char* SignHelp =
    "Usage: kelvo-pkg sign -s KEY.key [-t COMMENT] [-x SIGFILE] FILE...\n"
    "Sign each package FILE with the secret key and write FILE.minisig beside it\n"
    "(a prehashed minisign signature; an existing FILE.minisig is replaced).\n"
    "The trusted comment names the package's file name, its description and the\n"
    "SHA-256 of the image an upload sends; the signature covers every byte of\n"
    "the file.\n"
    "\n"
    "Options:\n"
    "  -s, --secret-key FILE   the secret key (from keygen or minisign -G)\n"
    "  --passphrase-file FILE  the key's passphrase is the first line of FILE;\n"
    "                          otherwise it is asked on the terminal\n"
    "  -t, --trusted-comment COMMENT\n"
    "                          add COMMENT to the trusted comment, after a tab\n"
    "  -x, --signature-file SIGFILE\n"
    "                          write the signature to SIGFILE (one FILE only)\n"
    "  -h, --help              show this text\n";

// Exit 3 means the signature was refused, which keeps it apart from 1, where a file could not be
// read. A script can thus tell a bad signature from a missing file.
constexpr const char* VerifyHelp =
    "Usage: kelvo-pkg verify -p KEY.pub [-x SIGFILE] FILE\n"
    "Check the signature FILE.minisig of the package FILE with the public key:\n"
    "say which key signed it and its trusted comment's fields, one a line, and\n"
    "exit 0; or say exactly why not and exit 3. Signatures made by minisign -S,\n"
    "prehashed or legacy, are checked alike.\n"
    "\n"
    "Options:\n"
    "  -p, --public-key FILE  the public key (from keygen or minisign -G)\n"
    "  -x, --signature-file SIGFILE\n"
    "                         the signature to check, in place of FILE.minisig\n"
    "  -h, --help             show this text\n";

// The one place where a command's name is spelled: CommandNamed compares with it and Wrong prints
// it. The switch has no default, so a compiler can warn when a new command has no name here.
const char* CommandName(TPkgCommand Command)
{
    switch (Command) {
    case TPkgCommand::Info: return "info";
    case TPkgCommand::Create: return "create";
    case TPkgCommand::Extract: return "extract";
    case TPkgCommand::Keygen: return "keygen";
    case TPkgCommand::Sign: return "sign";
    case TPkgCommand::Verify: return "verify";
    case TPkgCommand::None: break;
    }
    return "";
}

// Compares the whole name exactly, so "Sign" and "sig" are no commands. None is left out of the
// list, or its empty name would match an empty argument. A new command must be added to this list,
// or nobody can call it.
std::optional<TPkgCommand> CommandNamed(std::string_view Name)
{
    for (const TPkgCommand command : {TPkgCommand::Info, TPkgCommand::Create, TPkgCommand::Extract,
                                      TPkgCommand::Keygen, TPkgCommand::Sign, TPkgCommand::Verify})
        if (Name == CommandName(command))
            return command;
    return std::nullopt;
}

// Since this never returns, FileName and Walk need no value after calling it, and Check can rely
// on each condition it has passed.
[[noreturn]] void Wrong(TPkgCommand Command, const std::string& What)
{
    // With a command the message starts "kelvo-pkg sign: " and ends with "Try 'kelvo-pkg sign
    // --help'."; with None both name the program alone.
    const std::string name = Command == TPkgCommand::None
                                 ? std::string("kelvo-pkg")
                                 : std::string("kelvo-pkg ") + CommandName(Command);
    // No byte of an argument can move the cursor.
    throw EUsage(name + ": " + ForTerminal(FromUtf8(What)) + "\nTry '" + name + " --help'.");
}

// An argument in a complaint; Wrong makes it safe for the terminal.
std::string Quote(const std::string& Arg) { return "'" + Arg + "'"; }

// These values link the tables with Set: Flag and Value store one in an option, and
// Given.As<TOpt>() gives it back. A new option needs a value here, a constant below, a place in
// OptionsOf and a case in Set.
enum class TOpt {
    Json, Force, Unencrypted, PublicKey, SecretKey, PassphraseFile, TrustedComment, SignatureFile, Image, Description,
    Output,
};

// Every option of a command, each named once.
constexpr KelvoTool::TOption Json = KelvoTool::Flag(TOpt::Json, "--json");
// It has no short form, so replacing a file is always spelled out. Create, extract and keygen
// accept it.
constexpr KelvoTool::TOption Force = KelvoTool::Flag(TOpt::Force, "--force");
// The constants that take "-W" like this one are flags and carry no value, while those made with
// Value need one.
constexpr KelvoTool::TOption Unencrypted = KelvoTool::Flag(TOpt::Unencrypted, "--unencrypted", "-W");
// It names a file to write for keygen but a file to read for verify.
constexpr KelvoTool::TOption PublicKey = KelvoTool::Value(TOpt::PublicKey, "--public-key", "-p");
// It names a file to write for keygen but a file to read for sign.
constexpr KelvoTool::TOption SecretKey = KelvoTool::Value(TOpt::SecretKey, "--secret-key", "-s");
// Without a short name, complaints about it use the long one.
constexpr KelvoTool::TOption PassphraseFile = KelvoTool::Value(TOpt::PassphraseFile, "--passphrase-file");
constexpr KelvoTool::TOption TrustedComment = KelvoTool::Value(TOpt::TrustedComment, "--trusted-comment", "-t");
// Sign writes to this file and verify reads from it.
constexpr KelvoTool::TOption SignatureFile = KelvoTool::Value(TOpt::SignatureFile, "--signature-file", "-x");
constexpr KelvoTool::TOption Image = KelvoTool::Value(TOpt::Image, "--image");
// Unlike the file options, this one may have an empty value, so Set does not send it through
// FileName.
constexpr KelvoTool::TOption Description = KelvoTool::Value(TOpt::Description, "--description");
constexpr KelvoTool::TOption Output = KelvoTool::Value(TOpt::Output, "--output", "-o");

// The options of a command; the program's own, without one, are --help
// and --version.
std::vector<KelvoTool::TOption> OptionsOf(TPkgCommand Command)
{
    // Walk parses with this list alone, so an option is accepted for a command only if it stands
    // here. Version is in the last list only: "kelvo-pkg --version" is known, "kelvo-pkg info
    // --version" is not.
    switch (Command) {
    case TPkgCommand::Info: return {KelvoTool::Help, Json};
    case TPkgCommand::Create: return {KelvoTool::Help, Image, Description, Output, Force};
    case TPkgCommand::Extract: return {KelvoTool::Help, Output, Force};
    case TPkgCommand::Keygen: return {KelvoTool::Help, PublicKey, SecretKey, Unencrypted, PassphraseFile, Force};
    case TPkgCommand::Sign: return {KelvoTool::Help, SecretKey, PassphraseFile, TrustedComment, SignatureFile};
    case TPkgCommand::Verify: return {KelvoTool::Help, PublicKey, SignatureFile};
    case TPkgCommand::None: break;
    }
    return {KelvoTool::Help, KelvoTool::Version};
}

// A file name option's value; the complaint names the option as the help
// shows it, by its short name where it has one.
std::string FileName(TPkgCommand Command, const KelvoTool::TOption& Option, const std::string& Value)
{
    // An empty name is refused here, so in Check an empty Image, Output or key file can only mean
    // that the option was not given. "-o ''" is reported as "option -o is empty", while --image,
    // without a short name, is reported in full.
    if (Value.empty())
        Wrong(Command, "option " + std::string(Option.Short.empty() ? Option.Long : Option.Short) +
                           " is empty; it needs a file name");
    return Value;
}

// Stores one option. Options.Command must be set already, because FileName puts it into
// complaints. Each case simply assigns, so if an option comes twice, the later value replaces the
// earlier one.
void Set(TPkgOptions& Options, const KelvoTool::TGiven& Given)
{
    const TPkgCommand command = Options.Command;
    const std::string& value = Given.Value;
    switch (Given.As<TOpt>()) {
    case TOpt::Json: Options.Json = true; break;
    case TOpt::Force: Options.Force = true; break;
    case TOpt::Unencrypted: Options.Unencrypted = true; break;
    case TOpt::PublicKey: Options.PublicKey = FileName(command, PublicKey, value); break;
    case TOpt::SecretKey: Options.SecretKey = FileName(command, SecretKey, value); break;
    case TOpt::PassphraseFile: Options.PassphraseFile = FileName(command, PassphraseFile, value); break;
    // The text is stored untested; Check looks at it later, so these complaints do not get in the
    // way of --help.
    case TOpt::TrustedComment: Options.TrustedComment = value; break;
    case TOpt::SignatureFile: Options.SignatureFile = FileName(command, SignatureFile, value); break;
    case TOpt::Image: Options.Image = FileName(command, Image, value); break;
    // An empty description is valid. It is kept as a value that is present, which lets Check tell
    // it from a missing option.
    case TOpt::Description: Options.Description = value; break;
    case TOpt::Output: Options.Output = FileName(command, Output, value); break;
    }
}

// The command line walked with the table of Command, from First on.
KelvoTool::TCommandLine Walk(TPkgCommand Command, const std::vector<std::string>& Args, std::size_t First)
{
    // Parse does not know which command it works for, so its error is turned into one that names
    // the command and its help.
    try {
        return KelvoTool::Parse(OptionsOf(Command), Args, First);
    } catch (const KelvoTool::EBadOption& error) {
        Wrong(Command, error.what());
    }
}

// Tests what a command needs as a whole, which Set cannot see while it handles one option at a
// time. The first problem found is thrown and the rest stay unreported. The commands rely on it
// when they use front() or dereference Description without testing.
void Check(const TPkgOptions& Options)
{
    switch (Options.Command) {
    case TPkgCommand::Info:
        if (Options.Files.empty())
            Wrong(Options.Command, "no package FILE given");
        break;
    case TPkgCommand::Create:
        if (Options.Image.empty())
            Wrong(Options.Command, "missing --image IMAGE");
        // The test is for presence, not for length: --description '' passes and gives a package
        // with an empty description.
        if (!Options.Description)
            Wrong(Options.Command, "missing --description TEXT (it may be empty: --description '')");
        // Create takes its input through --image only, so a bare file name is refused rather than
        // ignored.
        if (!Options.Files.empty())
            Wrong(Options.Command, "unexpected argument " + Quote(Options.Files.front()));
        break;
    case TPkgCommand::Extract:
        // Both tests together leave exactly one file, which Extract then takes with front().
        if (Options.Files.empty())
            Wrong(Options.Command, "no package FILE given");
        if (Options.Files.size() > 1)
            Wrong(Options.Command, "one package FILE at a time (" + Quote(Options.Files[1]) + " is one too many)");
        break;
    case TPkgCommand::Keygen:
        if (Options.PublicKey.empty() || Options.SecretKey.empty())
            Wrong(Options.Command, "give both key files: -p KEY.pub -s KEY.key");
        // The two names are compared as they were typed, without a look at the file system.
        if (Options.PublicKey == Options.SecretKey)
            Wrong(Options.Command, "the public and the secret key need two different files");
        if (!Options.Files.empty())
            Wrong(Options.Command, "unexpected argument " + Quote(Options.Files.front()));
        // Unencrypted asks for no passphrase and PassphraseFile supplies one. Neither is given
        // priority, so the user has to choose.
        if (Options.Unencrypted && Options.PassphraseFile)
            Wrong(Options.Command, "-W (no passphrase) and --passphrase-file contradict each other");
        break;
    case TPkgCommand::Sign:
        if (Options.SecretKey.empty())
            Wrong(Options.Command, "missing -s KEY.key");
        if (Options.Files.empty())
            Wrong(Options.Command, "no package FILE given");
        // One signature file belongs to one package; with several, each signature would take the
        // place of the one before it.
        if (Options.SignatureFile && Options.Files.size() > 1)
            Wrong(Options.Command, "-x names the signature of one package; " + std::to_string(Options.Files.size()) +
                                       " are given");
        if (Options.TrustedComment) {
            if (Options.TrustedComment->empty())
                Wrong(Options.Command, "-t COMMENT is empty; it needs the text to add to the trusted comment");
            // In minisign's format the trusted comment is a single line of the signature file, so
            // a line end inside it would break the lines after it. Both "\r" and "\n" are refused.
            if (Options.TrustedComment->find_first_of("\r\n") != std::string::npos)
                Wrong(Options.Command, "-t COMMENT holds a line end; a trusted comment is one line");
        }
        break;
    case TPkgCommand::Verify:
        if (Options.PublicKey.empty())
            Wrong(Options.Command, "missing -p KEY.pub");
        // One test covers none and too many, and the inner choice picks the message. Files[1] is
        // read only when the list is not empty, which here means that it has at least two.
        if (Options.Files.size() != 1)
            Wrong(Options.Command, Options.Files.empty() ? "no package FILE given"
                                                         : "one package FILE at a time (" + Quote(Options.Files[1]) +
                                                               " is one too many)");
        break;
    case TPkgCommand::None: break;
    }
    // The two commands that write one output share this test. It runs after the switch, so with
    // several things missing -o is the last to be reported.
    if ((Options.Command == TPkgCommand::Create || Options.Command == TPkgCommand::Extract) &&
        Options.Output.empty())
        Wrong(Options.Command, "missing -o OUTPUT");
}

}  // namespace

// The first argument selects one of three forms: "help", the program's own options, or a command.
// The first two return without Check, since they need no files.
TPkgOptions ParsePkgArgs(const std::vector<std::string>& Args)
{
    TPkgOptions options;
    if (Args.empty())
        Wrong(TPkgCommand::None, "no COMMAND given");
    const std::string& first = Args.front();
    if (first == "help") {
        options.Help = true;
        if (Args.size() > 1) {
            // The argument must be a command's name, so "help --json" and "help help" are refused.
            // "help sign" sets Help and Command, which is just what "sign --help" gives.
            const auto command = CommandNamed(Args[1]);
            if (!command)
                Wrong(TPkgCommand::None, "no help for " + Quote(Args[1]) + ": it is no command");
            if (Args.size() > 2)
                Wrong(TPkgCommand::None, "help takes one COMMAND (" + Quote(Args[2]) + " is one too many)");
            options.Command = *command;
        }
        return options;
    }
    if (first.starts_with("-")) {
        // The program's own options, before any command.
        const KelvoTool::TCommandLine line = Walk(TPkgCommand::None, Args, 0);
        // Reaching this with neither set means that the argument only looked like an option, and
        // nothing is left to do for it.
        if (!line.Help && !line.Version)  // "-", which is no option
            Wrong(TPkgCommand::None, "unknown option " + Quote(first));
        options.Help = line.Help;
        // Help wins when both are given, so at most one of the two is set.
        options.Version = line.Version && !line.Help;
        // Extra arguments are refused for --version only; with --help they are ignored and the
        // text is shown.
        if (options.Version && !line.Operands.empty())
            Wrong(TPkgCommand::None, "unexpected argument " + Quote(line.Operands.front().Text));
        return options;
    }
    const auto command = CommandNamed(first);
    if (!command)
        Wrong(TPkgCommand::None, "unknown command " + Quote(first));
    // This must come before the loop over the options, because Set reads the command for its
    // complaints.
    options.Command = *command;

    // Parsing starts at 1 to skip the command's own name; the call for the program's options above
    // starts at 0, since there the first argument is an option itself.
    const KelvoTool::TCommandLine line = Walk(options.Command, Args, 1);
    options.Help = line.Help;
    for (const KelvoTool::TGiven& given : line.Options)
        Set(options, given);
    // The files keep the order of the command line, which is the order in which Info shows them.
    for (const KelvoTool::TOperand& operand : line.Operands)
        options.Files.push_back(operand.Text);
    // "create --help" has no image and no output, so Check would refuse it before the help could
    // be shown.
    if (!options.Help)
        Check(options);
    return options;
}

// None, the case without a command, gives the program's text. The pointers are to string literals,
// so they stay valid for the whole run and must not be freed.
const char* HelpText(TPkgCommand Command)
{
    switch (Command) {
    case TPkgCommand::Info: return InfoHelp;
    case TPkgCommand::Create: return CreateHelp;
    case TPkgCommand::Extract: return ExtractHelp;
    case TPkgCommand::Keygen: return KeygenHelp;
    case TPkgCommand::Sign: return SignHelp;
    case TPkgCommand::Verify: return VerifyHelp;
    case TPkgCommand::None: break;
    }
    return ProgramHelp;
}

}  // namespace KelvoPkg
