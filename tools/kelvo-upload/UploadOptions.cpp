// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/UploadOptions.h"

#include "tools/ToolOptions.h"
#include "upload/Protocol.h"

#include <charconv>

namespace KelvoUpload {

namespace {

constexpr const char* Help =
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
    "  --wait MS             the wait after the password (default 7000 ms)\n"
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

[[noreturn]] void Wrong(const std::string& What)
{
    throw EUsage(What);
}

long long Number(const std::string& Option, const std::string& Text, long long Low, long long High)
{
    long long value = 0;
    const char* last = Text.data() + Text.size();
    const auto [end, ec] = std::from_chars(Text.data(), last, value);
    if (Text.empty() || ec != std::errc() || end != last || value < Low || value > High)
        Wrong("option " + Option + " takes a whole number from " + std::to_string(Low) + " to " +
              std::to_string(High) + ", not '" + Text + "'");
    return value;
}

TReportFormat FormatNamed(const std::string& Text)
{
    if (Text == "table")
        return TReportFormat::Table;
    if (Text == "json")
        return TReportFormat::Json;
    Wrong("option --format takes table or json, not '" + Text + "'");
}

// The options; --devices and --trusted-key may be given again, for more
// lists and more keys.
constexpr ToolOptions::TOption Known[] = {
    ToolOptions::Repeatable("--devices"), ToolOptions::Value("--password-file"), ToolOptions::Value("--parallel"),
    ToolOptions::Value("--threads"),
    ToolOptions::Value("--wait"), ToolOptions::Value("--retries"), ToolOptions::Value("--retry-delay"),
    ToolOptions::Value("--settle"),
    ToolOptions::Value("--history"), ToolOptions::Value("--canary"), ToolOptions::Value("--max-failures"),
    ToolOptions::Value("--metrics-file"),
    ToolOptions::Repeatable("--trusted-key"), ToolOptions::Value("--format"), ToolOptions::Flag("--json"),
    ToolOptions::Flag("--allow-empty"), ToolOptions::Flag("--no-history"), ToolOptions::Flag("--skip-current"),
    ToolOptions::Flag("--dry-run"), ToolOptions::Flag("--require-signature"), ToolOptions::Flag("--no-verify"),
    ToolOptions::Value("--capture"), ToolOptions::Flag("--check"), ToolOptions::Help, ToolOptions::Version,
};

// The command line walked; a refused option told as a wrong usage.
ToolOptions::TCommandLine Walk(const std::vector<std::string>& Args)
{
    try {
        return ToolOptions::Parse(Known, Args);
    } catch (const ToolOptions::EBadOption& error) {
        if (error.Option() == "--password")
            Wrong("the password is never taken from the command line (others can read it there): "
                  "use --password-file FILE or KELVO_PASSWORD");
        Wrong(error.what());
    }
}

void SetValue(TUploadOptions& Options, const std::string& Name, const std::string& Value)
{
    if (Name == "--devices")
        Options.DeviceFiles.push_back(Value);
    else if (Name == "--password-file")
        Options.PasswordFile = Value;
    else if (Name == "--parallel")
        Options.Parallel = static_cast<int>(Number(Name, Value, 1, ParallelLimit));
    else if (Name == "--threads")
        Options.Threads = static_cast<int>(Number(Name, Value, 1, ThreadsLimit));
    else if (Name == "--wait")
        Options.Wait = std::chrono::milliseconds(Number(Name, Value, 0, WaitLimitMs));
    else if (Name == "--retry-delay")
        Options.RetryDelay = std::chrono::milliseconds(Number(Name, Value, 0, WaitLimitMs));
    else if (Name == "--settle")
        Options.Settle = std::chrono::milliseconds(Number(Name, Value, 0, SettleLimitMs));
    else if (Name == "--history") {
        if (Value.empty())
            Wrong("option --history takes a file name");
        Options.History = Value;
    } else if (Name == "--metrics-file") {
        if (Value.empty())
            Wrong("option --metrics-file takes a file name");
        Options.MetricsFile = Value;
    } else if (Name == "--trusted-key") {
        if (Value.empty())
            Wrong("option --trusted-key takes a file name");
        Options.TrustedKeys.push_back(Value);
    } else if (Name == "--capture") {
        if (Value.empty())
            Wrong("option --capture takes a file name");
        Options.Capture = Value;
    } else if (Name == "--canary")
        Options.Canaries = static_cast<int>(Number(Name, Value, 1, CanaryLimit));
    else if (Name == "--max-failures")
        Options.MaxFailures = static_cast<int>(Number(Name, Value, 1, MaxFailuresLimit));
    else if (Name == "--retries")
        Options.Retries = static_cast<int>(Number(Name, Value, 0, RetriesLimit));
    else if (Name == "--format")
        Options.Format = FormatNamed(Value);
}

bool SetFlag(TUploadOptions& Options, const std::string& Name)
{
    if (Name == "--json") {
        if (!Options.Format)
            Options.Format = TReportFormat::Json;  // --format=table, given before, is refused below
    }
    else if (Name == "--allow-empty")
        Options.AllowEmpty = true;
    else if (Name == "--no-history")
        Options.NoHistory = true;
    else if (Name == "--skip-current")
        Options.SkipCurrent = true;
    else if (Name == "--dry-run")
        Options.DryRun = true;
    else if (Name == "--require-signature")
        Options.RequireSignature = true;
    else if (Name == "--no-verify")
        Options.NoVerify = true;
    else if (Name == "--check")
        Options.Check = true;
    else if (Name == "--help")
        Options.Help = true;
    else if (Name == "--version")
        Options.Version = true;
    else
        return false;
    return true;
}

}  // namespace

TUploadOptions ParseUploadArgs(const std::vector<std::string>& Args)
{
    TUploadOptions options;
    const ToolOptions::TCommandLine line = Walk(Args);
    for (const ToolOptions::TGiven& given : line.Options)
        if (!SetFlag(options, given.Name))
            SetValue(options, given.Name, given.Value);
    if (line.Has("--json") && options.Format == TReportFormat::Table)
        Wrong("--json contradicts --format=table: give one of them");
    std::vector<TDeviceArg> operands;
    for (const ToolOptions::TOperand& operand : line.Operands)
        operands.push_back({operand.Text, "argument " + std::to_string(operand.Index + 1)});
    if (options.Help || options.Version)
        return options;
    if (options.Check) {
        // Devices only: no package, no password, no upload.
        for (const ToolOptions::TGiven& given : line.Options)
            if (given.Name != "--check" && given.Name != "--json" && given.Name != "--format" &&
                given.Name != "--devices")
                Wrong("--check takes only --json, --format and --devices; " + given.Name + " belongs to an upload");
        options.Devices = std::move(operands);
        if (options.Devices.empty() && options.DeviceFiles.empty())
            Wrong("--check: no device given: name one or more addresses, or --devices FILE");
        return options;
    }
    if (operands.empty())
        Wrong("no package given");
    options.Package = operands.front().Text;
    operands.erase(operands.begin());
    options.Devices = std::move(operands);
    if (options.Devices.empty() && options.DeviceFiles.empty())
        Wrong("no device given: name one or more addresses, or --devices FILE");
    if (options.DryRun && options.MetricsFile)
        Wrong("--dry-run sends nothing and so writes no metrics: give it without --metrics-file");
    if (options.NoHistory && options.History)
        Wrong("--history and --no-history contradict each other: give one of them");
    if (options.NoVerify && (options.RequireSignature || !options.TrustedKeys.empty()))
        Wrong(std::string("--no-verify contradicts ") +
              (options.RequireSignature ? "--require-signature" : "--trusted-key") + ": give one of them");
    if (options.NoHistory && options.SkipCurrent)
        Wrong("--skip-current reads the upload history, which --no-history turns off");
    return options;
}

TReportFormat ReportFormat(const TUploadOptions& Options, bool OutputIsTerminal)
{
    return Options.Format.value_or(OutputIsTerminal ? TReportFormat::Table : TReportFormat::Json);
}

const char* HelpText() { return Help; }

}  // namespace KelvoUpload
