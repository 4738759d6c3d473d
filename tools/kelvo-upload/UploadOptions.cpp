// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/UploadOptions.h"

namespace Protocol = KelvoUpload::Protocol;


namespace KelvoUploadTool {

namespace {

// The --help text; Wait is the password wait's default, in milliseconds.
std::string HelpWith(const std::string& Wait)
{
    // Only the password wait is filled in. The other defaults and ranges here, such as 1 to 4096
    // for --parallel, are plain text and have to be kept in step by hand with the constants behind
    // them.
    return
        "Usage: kelvo-upload [OPTION]... PACKAGE.upg DEVICE...\n"
        "  or:  kelvo-upload --check [--json] DEVICE...\n"
        "Upload one firmware package to many Kelvo v3 devices at once, on the\n"
        "loader's engine. Each DEVICE is an IPv4 address; one that is no device's\n"
        "(broadcast, multicast, ...) or a duplicate is refused before any send.\n"
        "\n"
        "The password comes from --password-file, else from KELVO_PASSWORD, else\n"
        "it is asked for on the terminal without echo; never from the command line.\n"
        "\n"
        "Options:\n"
        "  --devices FILE        also upload to the addresses in FILE, one a line\n"
        "                        ('-' reads standard input, as does a DEVICE '-')\n"
        "  --password-file FILE  the password is the first line of FILE\n"
        "  --parallel N          at most N devices at once (1 to 4096; default: all\n"
        "                        that the descriptor limit allows)\n"
        "  --threads N           spread the runs over N threads (default: the CPUs)\n"
        "  --wait MS             the wait after the password (default " + Wait + " ms)\n"
        "  --retries K           retry after \"Time Out\" or an error, up to K times\n"
        "  --retry-delay MS      pause before each retry (default 10000 ms)\n"
        "  --settle MS           wait after each reply before the next (default 1)\n"
        "  --allow-empty         upload a package whose image is empty\n"
        "  --capture FILE        write every datagram to FILE (pcap; password masked)\n"
        "  --check               check the link to each DEVICE; upload nothing\n"
        "  --format=table|json   a table, or JSON lines (default: a table on a terminal)\n"
        "  --json                the same as --format=json\n"
        "\n"
        "Rolling out to a fleet:\n"
        "  --history FILE        record the runs in the upload history FILE\n"
        "  --no-history          record nothing\n"
        "  --skip-current        skip a device whose last run ended ok with this image\n"
        "  --canary N            the first N devices alone; the rest if all N ended ok\n"
        "  --max-failures K      once K devices have failed, start no more\n"
        "  --dry-run             show what would happen to each device; send nothing\n"
        "  --trusted-key FILE    send only a package this minisign public key (or\n"
        "                        one in /etc/kelvo-loader/trusted-keys.d) signed\n"
        "  --require-signature   refuse also when no key is trusted\n"
        "  --no-verify           check no signature (the report and history say so)\n"
        "  --metrics-file FILE   keep the rollout's Prometheus metrics in FILE\n"
        "  -h, --help            show this text\n"
        "  --version             show the program's version\n"
        "\n"
        "Runs are recorded in the upload history that kelvo-history shows.\n"
        "Ctrl+C, SIGTERM or SIGHUP ends the uploads in flight cleanly.\n"
        "\n"
        "Exit status: 0 every device got the package or was skipped; 1 some device\n"
        "failed or was not started; 2 wrong usage; 3 a refused package; 130, 143,\n"
        "129 after SIGINT, SIGTERM, SIGHUP. See kelvo-upload(1) for the details.\n";
}

// Does not return, so a function with a result, such as FormatNamed, can end in a call to it.
[[noreturn]] void Wrong(const std::string& What)
{
    throw EUsage(What);
}

// The match is exact: "JSON" or an empty value is refused.
TReportFormat FormatNamed(const std::string& Text)
{
    if (Text == "table")
        return TReportFormat::Table;
    if (Text == "json")
        return TReportFormat::Json;
    Wrong("option --format takes table or json, not '" + Text + "'");
}

// The keys that tie a row in Known to its case in Set; help and version have none, as the walk
// reports them by themselves. A new option needs a name here, a row, a case and a line in the help
// text, and a place in BelongsToCheck if --check is to take it.
enum class TOpt {
    Devices, PasswordFile, Parallel, Threads, Wait, Retries, RetryDelay, Settle, History, Canary, MaxFailures, MetricsFile,
    TrustedKey, Format, Json, AllowEmpty, NoHistory, SkipCurrent, DryRun, RequireSignature, NoVerify, Capture, Check,
};

// The options; --devices and --trusted-key may be given again, for more
// lists and more keys.
constexpr KelvoTool::TOption Known[] = {
    KelvoTool::Repeatable(TOpt::Devices, "--devices"),
    KelvoTool::Value(TOpt::PasswordFile, "--password-file"),
    KelvoTool::Value(TOpt::Parallel, "--parallel"),
    KelvoTool::Value(TOpt::Threads, "--threads"),
    KelvoTool::Value(TOpt::Wait, "--wait"),
    KelvoTool::Value(TOpt::Retries, "--retries"),
    KelvoTool::Value(TOpt::RetryDelay, "--retry-delay"),
    KelvoTool::Value(TOpt::Settle, "--settle"),
    KelvoTool::Value(TOpt::History, "--history"),
    KelvoTool::Value(TOpt::Canary, "--canary"),
    KelvoTool::Value(TOpt::MaxFailures, "--max-failures"),
    KelvoTool::Value(TOpt::MetricsFile, "--metrics-file"),
    KelvoTool::Repeatable(TOpt::TrustedKey, "--trusted-key"),
    KelvoTool::Value(TOpt::Format, "--format"),
    KelvoTool::Flag(TOpt::Json, "--json"),
    KelvoTool::Flag(TOpt::AllowEmpty, "--allow-empty"),
    KelvoTool::Flag(TOpt::NoHistory, "--no-history"),
    KelvoTool::Flag(TOpt::SkipCurrent, "--skip-current"),
    KelvoTool::Flag(TOpt::DryRun, "--dry-run"),
    KelvoTool::Flag(TOpt::RequireSignature, "--require-signature"),
    KelvoTool::Flag(TOpt::NoVerify, "--no-verify"),
    KelvoTool::Value(TOpt::Capture, "--capture"),
    KelvoTool::Flag(TOpt::Check, "--check"),
    KelvoTool::Help,
    KelvoTool::Version,
};

// The options --check takes beside itself: it reads devices, no package.
bool BelongsToCheck(TOpt Option)
{
    // A list of what is allowed, so an option added later is refused with --check until it is
    // named here.
    return Option == TOpt::Check || Option == TOpt::Json || Option == TOpt::Format || Option == TOpt::Devices;
}

// The command line walked; a refused option told as a wrong usage.
KelvoTool::TCommandLine Walk(const std::vector<std::string>& Args)
{
    try {
        return KelvoTool::Parse(Known, Args);
    } catch (const KelvoTool::EBadOption& error) {
        // --password is not in Known, so it arrives here as a bad option and gets a message that
        // names the two ways that work.
        if (error.Option() == "--password")
            Wrong("the password is never taken from the command line (others can read it there): "
                  "use --password-file FILE or KELVO_PASSWORD");
        // Any other bad option goes on to the caller as the same exception.
        throw;
    }
}

// A file name option's value: never empty.
const std::string& FileName(const KelvoTool::TGiven& Given)
{
    if (Given.Value.empty())
        Wrong("option " + Given.Name + " takes a file name");
    // Refers into Given, so it is good only as long as Given is.
    return Given.Value;
}

// Stores one option and checks its value alone. What options mean together is left to
// ParseUploadArgs, once all are stored, so the order on the command line does not matter there.
// Devices and trusted keys are appended, as they may be given again.
void Set(TUploadOptions& Options, const KelvoTool::TGiven& Given)
{
    // Takes the name and the value from Given, so that each case states just its range. The casts
    // to int below rely on the upper limits fitting.
    const auto number = [&](long long Low, long long High) {
        return KelvoTool::Number(Given.Name, Given.Value, Low, High);
    };
    // There is no default case, so a compiler that warns about unhandled enumerators points to an
    // option that was added without one.
    switch (Given.As<TOpt>()) {
    case TOpt::Devices: Options.DeviceFiles.push_back(Given.Value); break;
    case TOpt::PasswordFile: Options.PasswordFile = Given.Value; break;
    case TOpt::Parallel: Options.Parallel = static_cast<int>(number(1, ParallelLimit)); break;
    case TOpt::Threads: Options.Threads = static_cast<int>(number(1, ThreadsLimit)); break;
    // The range starts at 0 where none is a sensible choice, as for waits and retries, and at 1
    // where it is not, as for devices or threads at once.
    case TOpt::Wait: Options.Wait = std::chrono::milliseconds(number(0, WaitLimitMs)); break;
    case TOpt::Retries: Options.Retries = static_cast<int>(number(0, RetriesLimit)); break;
    case TOpt::RetryDelay: Options.RetryDelay = std::chrono::milliseconds(number(0, WaitLimitMs)); break;
    case TOpt::Settle: Options.Settle = std::chrono::milliseconds(number(0, SettleLimitMs)); break;
    case TOpt::History: Options.History = FileName(Given); break;
    case TOpt::Canary: Options.Canaries = static_cast<int>(number(1, CanaryLimit)); break;
    case TOpt::MaxFailures: Options.MaxFailures = static_cast<int>(number(1, MaxFailuresLimit)); break;
    case TOpt::MetricsFile: Options.MetricsFile = FileName(Given); break;
    case TOpt::TrustedKey: Options.TrustedKeys.push_back(FileName(Given)); break;
    case TOpt::Format: Options.Format = FormatNamed(Given.Value); break;
    case TOpt::Json:
        if (!Options.Format)
            Options.Format = TReportFormat::Json;  // --format=table, given before, is refused below
        break;
    case TOpt::AllowEmpty: Options.AllowEmpty = true; break;
    case TOpt::NoHistory: Options.NoHistory = true; break;
    case TOpt::SkipCurrent: Options.SkipCurrent = true; break;
    case TOpt::DryRun: Options.DryRun = true; break;
    case TOpt::RequireSignature: Options.RequireSignature = true; break;
    case TOpt::NoVerify: Options.NoVerify = true; break;
    case TOpt::Capture: Options.Capture = FileName(Given); break;
    case TOpt::Check: Options.Check = true; break;
    }
}

}  // namespace

// Stores every option first, then checks how they fit together, and throws EUsage at the first
// problem, so a caller never gets half-checked options. Devices are only collected here, from the
// operands and as file names: no address is checked and no file is opened.
TUploadOptions ParseUploadArgs(const std::vector<std::string>& Args)
{
    TUploadOptions options;
    const KelvoTool::TCommandLine line = Walk(Args);
    options.Help = line.Help;
    options.Version = line.Version;
    for (const KelvoTool::TGiven& given : line.Options)
        Set(options, given);
    // Catches both orders. With --format=table first, --json left the format alone; with it
    // second, it replaced the Json that --json had set. Either way Table is what stands here.
    if (line.Has(TOpt::Json) && options.Format == TReportFormat::Table)
        Wrong("--json contradicts --format=table: give one of them");
    std::vector<TDeviceArg> operands;
    // Each operand carries its place for later messages, counted from one where Index counts from
    // zero.
    for (const KelvoTool::TOperand& operand : line.Operands)
        operands.push_back({operand.Text, "argument " + std::to_string(operand.Index + 1)});
    // Help and version need no package or device, so they leave before those are asked for; the
    // operands gathered above are dropped.
    if (options.Help || options.Version)
        return options;
    if (options.Check) {
        // Devices only: no package, no password, no upload.
        for (const KelvoTool::TGiven& given : line.Options)
            if (!BelongsToCheck(given.As<TOpt>()))
                Wrong("--check takes only --json, --format and --devices; " + given.Name + " belongs to an upload");
        // Every operand is a device here, the first one too, which in an upload would be the
        // package.
        options.Devices = std::move(operands);
        // A --devices file counts as a source of devices even though it may turn out to hold none.
        if (options.Devices.empty() && options.DeviceFiles.empty())
            Wrong("--check: no device given: name one or more addresses, or --devices FILE");
        // The contradictions below need no check in this mode, since the options they concern have
        // just been refused.
        return options;
    }
    if (operands.empty())
        Wrong("no package given");
    // The first operand is the package and has to be taken out before the rest become the devices:
    // P A B gives package P and devices A and B. Each device keeps the place it was given above.
    options.Package = operands.front().Text;
    operands.erase(operands.begin());
    options.Devices = std::move(operands);
    if (options.Devices.empty() && options.DeviceFiles.empty())
        Wrong("no device given: name one or more addresses, or --devices FILE");
    // From here on the pairs that exclude each other are tried in turn; with several wrong, the
    // user hears of the first and meets the next after mending it.
    if (options.DryRun && options.MetricsFile)
        Wrong("--dry-run sends nothing and so writes no metrics: give it without --metrics-file");
    if (options.NoHistory && options.History)
        Wrong("--history and --no-history contradict each other: give one of them");
    // With both --require-signature and --trusted-key given, the message names the first only.
    if (options.NoVerify && (options.RequireSignature || !options.TrustedKeys.empty()))
        Wrong(std::string("--no-verify contradicts ") +
              (options.RequireSignature ? "--require-signature" : "--trusted-key") + ": give one of them");
    if (options.NoHistory && options.SkipCurrent)
        Wrong("--skip-current reads the upload history, which --no-history turns off");
    return options;
}

// A format asked for wins wherever the output goes. Without one, a terminal gets the table and a
// pipe or a file gets JSON lines.
TReportFormat ReportFormat(const TUploadOptions& Options, bool OutputIsTerminal)
{
    return Options.Format.value_or(OutputIsTerminal ? TReportFormat::Table : TReportFormat::Json);
}

const std::string& HelpText()
{
    // Built at the first call and kept until the program ends, so the reference stays good; the
    // language makes this first use sound from several threads too.
    static const std::string help = HelpWith(std::to_string(Protocol::PasswordWait.count()));
    return help;
}

}  // namespace KelvoUploadTool
