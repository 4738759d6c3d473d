// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-history/HistoryOptions.h"

#include "history/History.h"
#include "history/RunFacts.h"
#include "platform/posix/Sockets.h"

#include <algorithm>

namespace KelvoHistoryTool {

namespace {

// The option names and the results listed for --result are typed in here, while the parser uses
// Known and KelvoHistory::ResultNames. A change there has to be repeated in this text.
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

// Being marked as never returning, it lets the checks below go on without an else: the code after
// a call to it runs only for accepted input.
[[noreturn]] void Wrong(const std::string& What) { throw EUsage(What); }

// A dotted IPv4 address as kelvo-upload takes it: four numbers 0 to 255,
// no leading zeros.
bool IsAddress(const std::string& Text) { return Sockets::ParseAddress(Text).has_value(); }

// Help and version have no value here, as the parser reports them apart. Each value needs a row in
// Known, which NameOf searches, and a case in Set.
enum class TOpt { Device, Package, Since, Result, History, Export, Json, Csv, Metrics };

// The only place where the option names are paired with their values; NameOf reads them back for
// the messages about options that do not go together.
constexpr KelvoTool::TOption Known[] = {
    KelvoTool::Value(TOpt::Device, "--device"),   KelvoTool::Value(TOpt::Package, "--package"),
    KelvoTool::Value(TOpt::Since, "--since"),     KelvoTool::Value(TOpt::Result, "--result"),
    KelvoTool::Value(TOpt::History, "--history"), KelvoTool::Value(TOpt::Export, "--export"),
    KelvoTool::Flag(TOpt::Json, "--json"),        KelvoTool::Flag(TOpt::Csv, "--csv"),
    KelvoTool::Flag(TOpt::Metrics, "--metrics"),  KelvoTool::Help,
    KelvoTool::Version,
};

// An option's name, as the table has it.
std::string NameOf(TOpt Option)
{
    for (const KelvoTool::TOption& known : Known)
        if (known.Id == static_cast<int>(Option))
            return std::string(known.Long);
    // Not reached while every TOpt value has a row in Known.
    return {};
}

// Stores one option after checking its value alone. Several options write the same field: --device
// and --package both set View, and --json, --csv and --metrics all set Format. The last one given
// wins here, so a clash can no longer be seen in the options, and ParseHistoryArgs has to ask the
// parsed line instead.
void Set(THistoryOptions& Options, const KelvoTool::TGiven& Given)
{
    const std::string& value = Given.Value;
    switch (Given.As<TOpt>()) {
    case TOpt::Device:
        if (!IsAddress(value))
            Wrong("--device takes a dotted IPv4 address such as 192.168.1.173, not '" + value + "'");
        Options.View = TView::Device;
        Options.Device = value;
        break;
    case TOpt::Package:
        // Only an empty text is refused. Whether the value is a file or a hash is not decided
        // here; it is kept as given.
        if (value.empty())
            Wrong("--package takes a package file or an image's SHA-256");
        Options.View = TView::Package;
        Options.Package = value;
        break;
    case TOpt::Since:
        // Keeps the converted time, not the text that was typed. A text that cannot be read as a
        // time leaves Since empty, which is also its state when no --since was given, so it must
        // be refused here.
        Options.Since = KelvoHistory::ParseIsoTime(value);
        if (!Options.Since)
            Wrong("--since takes a UTC date such as 2026-12-15 or 2026-12-15T14:30, not '" + value + "'");
        break;
    case TOpt::Result: {
        // The accepted words come from the history itself, so a result added there is accepted and
        // named in the message without a change here.
        const auto& names = KelvoHistory::ResultNames();
        if (std::find(names.begin(), names.end(), value) == names.end()) {
            std::string known;
            for (const std::string& name : names)
                known += (known.empty() ? "" : ", ") + name;
            Wrong("--result takes one of " + known + ", not '" + value + "'");
        }
        Options.Result = value;
        break;
    }
    case TOpt::Export:
        if (value.empty())
            Wrong("--export takes the name of a new file");
        Options.Export = value;
        break;
    case TOpt::History:
        if (value.empty())
            Wrong("--history takes a file name");
        Options.History = value;
        break;
    case TOpt::Json: Options.Format = TFormat::Json; break;
    case TOpt::Csv: Options.Format = TFormat::Csv; break;
    case TOpt::Metrics: Options.Format = TFormat::Metrics; break;
    }
}

}  // namespace

// Applies the options one by one, then refuses combinations that make no sense together. The
// returned options therefore hold at most one view and one output format that the user asked for,
// unless help or version cut the checks short.
THistoryOptions ParseHistoryArgs(const std::vector<std::string>& Args)
{
    THistoryOptions options;
    const KelvoTool::TCommandLine line = KelvoTool::Parse(Known, Args);
    if (!line.Operands.empty())
        Wrong("unexpected argument '" + line.Operands.front().Text + "' (kelvo-history takes options only)");
    options.Help = line.Help;
    options.Version = line.Version;
    for (const KelvoTool::TGiven& given : line.Options)
        Set(options, given);
    // Help and version skip the rules about combinations below, but not the checks already made on
    // operands and single values.
    if (options.Help || options.Version)
        return options;
    if (line.Has(TOpt::Device) && line.Has(TOpt::Package))
        Wrong("--device and --package are two different views: give one of them");
    if (line.Has(TOpt::Json) && line.Has(TOpt::Csv))
        Wrong("--json and --csv are two different outputs: give one of them");
    // Everything that selects or formats what is shown is refused beside --export; --history is
    // left out of the list because it names the file to copy from. For "--export copy.db --json"
    // the message ends in "without --json". If several clash, the first in this list is named, not
    // the first typed.
    for (const TOpt shown : {TOpt::Device, TOpt::Package, TOpt::Since, TOpt::Result, TOpt::Json, TOpt::Csv, TOpt::Metrics})
        if (options.Export && line.Has(shown))
            Wrong("--export copies the whole history and shows nothing: give it without " + NameOf(shown));
    // --export is not in this list because the loop above has already refused it beside --metrics.
    // --history may be combined with either.
    for (const TOpt other : {TOpt::Device, TOpt::Package, TOpt::Since, TOpt::Result, TOpt::Json, TOpt::Csv})
        if (line.Has(TOpt::Metrics) && line.Has(other))
            Wrong("--metrics shows every device's latest run and counts: give it without " + NameOf(other));
    return options;
}

const char* HelpText() { return Help; }

}  // namespace KelvoHistoryTool
