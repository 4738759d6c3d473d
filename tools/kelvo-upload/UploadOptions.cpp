// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/UploadOptions.h"

#include "upload/Protocol.h"

#include <charconv>

namespace KelvoUpload {

namespace {

constexpr const char* Help =
    "Usage: kelvo-upload [OPTION]... PACKAGE.upg DEVICE...\n"
    "Upload one firmware package to many Kelvo v3 devices at once, with the\n"
    "loader's own upload engine: to each device the password, the 7000 ms wait,\n"
    "the 128-byte blocks, each answered by the device, and the end datagram.\n"
    "Each DEVICE is a dotted IPv4 address (192.168.1.173); the unspecified,\n"
    "broadcast, multicast and reserved addresses and duplicates are refused\n"
    "before anything is sent.\n"
    "\n"
    "The password is never given on the command line: it comes from\n"
    "--password-file, else from the environment variable KELVO_PASSWORD, else\n"
    "it is asked for on the terminal without echo. At most 64 characters,\n"
    "Latin-1 (typed as UTF-8).\n"
    "\n"
    "Options:\n"
    "  --devices FILE        also upload to the addresses in FILE, one a line;\n"
    "                        '#' starts a comment, blank lines are skipped;\n"
    "                        '-' reads standard input (as does a DEVICE '-')\n"
    "  --password-file FILE  the password is the first line of FILE\n"
    "  --parallel N          upload to at most N devices at once (1 to 4096;\n"
    "                        default: all of them, as many as the descriptor\n"
    "                        limit allows)\n"
    "  --wait MS             the wait after the password, in milliseconds\n"
    "                        (default 7000, what the devices need); only for\n"
    "                        devices known to need another wait\n"
    "  --retries K           try a device that ended with \"Time Out\" or an\n"
    "                        error again from the start, up to K times, after\n"
    "                        the others (default 0); \"Invalid ACK\" is final\n"
    "  --allow-empty         upload a package whose image is empty (only the\n"
    "                        password and the end datagram go out); refused\n"
    "                        without it\n"
    "  --json                one JSON object a line for every event and every\n"
    "                        device's result (also when stdout is no terminal)\n"
    "\n"
    "Rolling out to a fleet:\n"
    "  --history FILE        record the runs in the upload history FILE\n"
    "  --no-history          record nothing\n"
    "  --skip-current        skip a device whose latest run in the history\n"
    "                        ended ok with this package's image\n"
    "  --canary N            upload to the first N devices (of those not\n"
    "                        skipped) alone; the rest only if all N ended ok\n"
    "  --max-failures K      once K devices have failed (after their retries),\n"
    "                        start no more; runs in flight finish\n"
    "  --dry-run             check the list, the package, the password and the\n"
    "                        history, show what would happen to each device,\n"
    "                        and send nothing\n"
    "\n"
    "  -h, --help            show this text\n"
    "  --version             show the program's version\n"
    "\n"
    "Every run is recorded in the upload history that kelvo-history shows: the\n"
    "file named by KELVO_HISTORY (off: none), else\n"
    "$XDG_STATE_HOME/kelvo-loader/history.sqlite3 (~/.local/state/...). A\n"
    "history that cannot be written gives one warning; the uploads go on.\n"
    "\n"
    "On a terminal each device has a live line (state, blocks, seconds) and a\n"
    "summary table follows. Ctrl+C, SIGTERM or SIGHUP (the terminal closed)\n"
    "ends the uploads in flight cleanly and shows which devices were not done.\n"
    "\n"
    "Exit status: 0 every device got the package or was skipped (and a dry run\n"
    "that found nothing wrong); 1 some device failed or was not started, or the\n"
    "package could not be read; 2 wrong usage (options, device list, password);\n"
    "130 interrupted (SIGINT), 143 terminated (SIGTERM), 129 hung up (SIGHUP).\n";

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

// The options that take a value.
bool TakesValue(const std::string& Name)
{
    return Name == "--devices" || Name == "--password-file" || Name == "--parallel" || Name == "--wait" ||
           Name == "--retries" || Name == "--history" || Name == "--canary" || Name == "--max-failures";
}

void SetValue(TUploadOptions& Options, const std::string& Name, const std::string& Value)
{
    if (Name == "--devices")
        Options.DeviceFiles.push_back(Value);
    else if (Name == "--password-file")
        Options.PasswordFile = Value;
    else if (Name == "--parallel")
        Options.Parallel = static_cast<int>(Number(Name, Value, 1, ParallelLimit));
    else if (Name == "--wait")
        Options.Wait = std::chrono::milliseconds(Number(Name, Value, 0, WaitLimitMs));
    else if (Name == "--history") {
        if (Value.empty())
            Wrong("option --history takes a file name");
        Options.History = Value;
    } else if (Name == "--canary")
        Options.Canaries = static_cast<int>(Number(Name, Value, 1, CanaryLimit));
    else if (Name == "--max-failures")
        Options.MaxFailures = static_cast<int>(Number(Name, Value, 1, MaxFailuresLimit));
    else
        Options.Retries = static_cast<int>(Number(Name, Value, 0, RetriesLimit));
}

bool SetFlag(TUploadOptions& Options, const std::string& Name)
{
    if (Name == "--json")
        Options.Json = true;
    else if (Name == "--allow-empty")
        Options.AllowEmpty = true;
    else if (Name == "--no-history")
        Options.NoHistory = true;
    else if (Name == "--skip-current")
        Options.SkipCurrent = true;
    else if (Name == "--dry-run")
        Options.DryRun = true;
    else if (Name == "-h" || Name == "--help")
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
    std::vector<TDeviceArg> operands;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < Args.size(); ++i) {
        const std::string& arg = Args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            operands.push_back({arg, "argument " + std::to_string(i + 1)});
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (TakesValue(name)) {
            if (equals != std::string::npos)
                SetValue(options, name, arg.substr(equals + 1));
            else if (i + 1 < Args.size())
                SetValue(options, name, Args[++i]);
            else
                Wrong("option " + name + " needs a value");
        } else if (name == "--password") {
            Wrong("the password is never taken from the command line (others can read it there): "
                  "use --password-file FILE or KELVO_PASSWORD");
        } else if (equals != std::string::npos || !SetFlag(options, arg)) {
            Wrong("unknown option '" + arg + "'");
        }
    }
    if (options.Help || options.Version)
        return options;
    if (operands.empty())
        Wrong("no package given");
    options.Package = operands.front().Text;
    operands.erase(operands.begin());
    options.Devices = std::move(operands);
    if (options.Devices.empty() && options.DeviceFiles.empty())
        Wrong("no device given: name one or more addresses, or --devices FILE");
    if (options.NoHistory && options.History)
        Wrong("--history and --no-history contradict each other: give one of them");
    if (options.NoHistory && options.SkipCurrent)
        Wrong("--skip-current reads the upload history, which --no-history turns off");
    return options;
}

const char* HelpText() { return Help; }

}  // namespace KelvoUpload
