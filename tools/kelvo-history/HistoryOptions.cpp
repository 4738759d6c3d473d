// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-history/HistoryOptions.h"

#include "history/History.h"
#include "history/RunFacts.h"
#include "platform/posix/Sockets.h"
#include "tools/ToolOptions.h"

#include <algorithm>

namespace KelvoHistoryTool {

namespace {

constexpr const char* Help =
    "Usage: kelvo-history [OPTION]...\n"
    "Show the upload history that kelvo-upload keeps: which firmware image went\n"
    "to which device, when, by whom, and how each run ended. A run whose program\n"
    "stopped before it ended (power loss, kill -9) reads \"unknown\".\n"
    "\n"
    "With no option: the latest run of every device, one line each (device,\n"
    "when, package, result).\n"
    "\n"
    "Options:\n"
    "  --device ADDR          every run of the device ADDR, oldest first\n"
    "  --package FILE|SHA256  which devices have the image of the package FILE\n"
    "                         (or the image of that SHA-256) and which do not:\n"
    "                         a device has it when its latest run sent it and\n"
    "                         ended ok\n"
    "  --since DATE           only runs begun at DATE or later, in UTC:\n"
    "                         YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS]\n"
    "  --result R             only runs that ended with R: ok, invalid-ack,\n"
    "                         time-out, error, interrupted or unknown\n"
    "  --json                 one JSON object a line, with every field\n"
    "  --csv                  comma-separated values with a header line\n"
    "  --metrics              the whole history as Prometheus metrics, for\n"
    "                         node_exporter's textfile collector\n"
    "  --history FILE         read the history FILE\n"
    "  --export FILE          write one self-contained copy of the history\n"
    "                         into the new file FILE (a backup), show nothing\n"
    "  -h, --help             show this text\n"
    "  --version              show the program's version\n"
    "\n"
    "The history is the file named by KELVO_HISTORY, else\n"
    "$XDG_STATE_HOME/kelvo-loader/history.sqlite3 (~/.local/state/... when\n"
    "XDG_STATE_HOME is unset). Times are UTC, ISO 8601 with milliseconds.\n"
    "\n"
    "Exit status: 0 shown (also when nothing matches, or there is no history\n"
    "yet) or exported; 1 the history cannot be read, or the copy not written;\n"
    "2 wrong usage.\n";

[[noreturn]] void Wrong(const std::string& What) { throw EUsage(What); }

// A dotted IPv4 address as kelvo-upload takes it: four numbers 0 to 255,
// no leading zeros.
bool IsAddress(const std::string& Text) { return Sockets::ParseAddress(Text).has_value(); }

constexpr ToolOptions::TOption Known[] = {
    ToolOptions::Value("--device"), ToolOptions::Value("--package"), ToolOptions::Value("--since"),
    ToolOptions::Value("--result"), ToolOptions::Value("--history"), ToolOptions::Value("--export"),
    ToolOptions::Flag("--json"), ToolOptions::Flag("--csv"), ToolOptions::Flag("--metrics"), ToolOptions::Help, ToolOptions::Version,
};

void Set(THistoryOptions& Options, const std::string& Name, const std::string& Value)
{
    if (Name == "--device") {
        if (!IsAddress(Value))
            Wrong("--device takes a dotted IPv4 address such as 192.168.1.173, not '" + Value + "'");
        Options.View = TView::Device;
        Options.Device = Value;
    } else if (Name == "--package") {
        if (Value.empty())
            Wrong("--package takes a package file or an image's SHA-256");
        Options.View = TView::Package;
        Options.Package = Value;
    } else if (Name == "--since") {
        Options.Since = KelvoHistory::ParseIsoTime(Value);
        if (!Options.Since)
            Wrong("--since takes a UTC date such as 2026-12-15 or 2026-12-15T14:30, not '" + Value + "'");
    } else if (Name == "--result") {
        const auto& names = KelvoHistory::ResultNames();
        if (std::find(names.begin(), names.end(), Value) == names.end()) {
            std::string known;
            for (const std::string& name : names)
                known += (known.empty() ? "" : ", ") + name;
            Wrong("--result takes one of " + known + ", not '" + Value + "'");
        }
        Options.Result = Value;
    } else if (Name == "--export") {
        if (Value.empty())
            Wrong("--export takes the name of a new file");
        Options.Export = Value;
    } else if (Name == "--history") {
        if (Value.empty())
            Wrong("--history takes a file name");
        Options.History = Value;
    } else if (Name == "--json") {
        Options.Format = TFormat::Json;
    } else if (Name == "--csv") {
        Options.Format = TFormat::Csv;
    } else if (Name == "--metrics") {
        Options.Format = TFormat::Metrics;
    } else if (Name == "--help") {
        Options.Help = true;
    } else if (Name == "--version") {
        Options.Version = true;
    }
}

}  // namespace

THistoryOptions ParseHistoryArgs(const std::vector<std::string>& Args)
{
    THistoryOptions options;
    ToolOptions::TCommandLine line;
    try {
        line = ToolOptions::Parse(Known, Args);
    } catch (const ToolOptions::EBadOption& error) {
        Wrong(error.what());
    }
    if (!line.Operands.empty())
        Wrong("unexpected argument '" + line.Operands.front().Text + "' (kelvo-history takes options only)");
    for (const ToolOptions::TGiven& given : line.Options)
        Set(options, given.Name, given.Value);
    if (options.Help || options.Version)
        return options;
    if (line.Has("--device") && line.Has("--package"))
        Wrong("--device and --package are two different views: give one of them");
    if (line.Has("--json") && line.Has("--csv"))
        Wrong("--json and --csv are two different outputs: give one of them");
    for (const char* shown : {"--device", "--package", "--since", "--result", "--json", "--csv", "--metrics"})
        if (options.Export && line.Has(shown))
            Wrong(std::string("--export copies the whole history and shows nothing: give it without ") + shown);
    for (const char* other : {"--device", "--package", "--since", "--result", "--json", "--csv"})
        if (line.Has("--metrics") && line.Has(other))
            Wrong(std::string("--metrics shows every device's latest run and counts: give it without ") + other);
    return options;
}

const char* HelpText() { return Help; }

}  // namespace KelvoHistoryTool
