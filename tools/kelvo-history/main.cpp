// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-history: shows the upload history that kelvo-upload keeps.
#include "history/History.h"
#include "history/HistoryPlace.h"
#include "history/Metrics.h"
#include "text/Latin1.h"
#include "text/Terminal.h"
#include "tools/common/ToolMain.h"
#include "tools/common/ToolText.h"
#include "tools/kelvo-history/HistoryOptions.h"
#include "tools/kelvo-history/HistoryOutput.h"
#include "tools/kelvo-history/HistoryViews.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace KelvoHistoryTool;

namespace {

// A message for the terminal: no byte of a file name can move the cursor.
void Say(const std::string& Text)
{
    // Messages go to stderr, so stdout carries only the data and can be piped or redirected.
    std::fprintf(stderr, "kelvo-history: %s\n", KelvoText::ForTerminal(KelvoText::FromUtf8(Text)).c_str());
}

// Writes one self-contained copy of the history at Path.
int Export(const std::string& Path, const std::string& To)
{
    // The history is opened outside the try below, so what the constructor throws leaves this
    // function; the handler covers the copying.
    KelvoHistory::THistory history(Path, KelvoHistory::TAccess::Read, [](const std::string& Message) {
        Say("note: " + Message);
    });
    try {
        // std::int64_t is not long long on every platform, hence the cast that matches %lld.
        const std::int64_t runs = history.ExportTo(To);
        std::printf("kelvo-history: wrote '%s': a copy of the upload history '%s' (%lld %s)\n",
                    KelvoText::ForTerminal(KelvoText::FromUtf8(To)).c_str(),
                    KelvoText::ForTerminal(KelvoText::FromUtf8(Path)).c_str(), static_cast<long long>(runs),
                    runs == 1 ? "run" : "runs");
    } catch (const KelvoHistory::EHistory& error) {
        Say(error.what());
        return ExitFailed;
    }
    return ExitOk;
}

// Every device's metrics, in address order.
std::string Metrics(KelvoHistory::THistory& History)
{
    std::vector<KelvoHistory::TDeviceMetrics> devices = KelvoHistory::DeviceMetrics(History);
    std::sort(devices.begin(), devices.end(),
              [](const auto& A, const auto& B) { return AddressBefore(A.Last.Device, B.Last.Device); });
    return KelvoHistory::MetricsText(devices);
}

// Settles which history to read, then exports it or prints the chosen view. The path comes from
// the options, or else from the environment. The checks that need no history come first, and the
// return value is the exit status.
int Show(const THistoryOptions& Options)
{
    std::string path;
    if (Options.History) {
        path = *Options.History;
    } else {
        const KelvoHistory::THistoryPlace place = KelvoHistory::HistoryPlaceFromEnvironment();
        // With the history turned off, showing nothing is a correct answer and succeeds, while an
        // export fails because no copy gets written.
        if (place.Off) {
            Say(std::string("the upload history is turned off (KELVO_HISTORY=off): nothing to ") +
                (Options.Export ? "export" : "show"));
            return Options.Export ? ExitFailed : ExitOk;
        }
        if (!place.Problem.empty()) {
            Say(place.Problem);
            return ExitFailed;
        }
        path = place.Path;
    }
    // Export leaves before the package and the missing-file test are looked at, so a history that
    // does not exist is left to the opening in Export.
    if (Options.Export)
        return Export(path, *Options.Export);
    // The package is resolved before the history is touched: a wrong --package throws EUsage to
    // Main even when there is no history yet.
    const std::string image = Options.View == TView::Package ? PackageImageSha256(Options.Package) : "";

    struct stat info {};
    // Only ENOENT counts as "no history yet" and succeeds. Any other stat failure goes on to the
    // opening below, which meets the real problem.
    if (stat(path.c_str(), &info) != 0 && errno == ENOENT) {
        Say("no upload history yet at '" + path + "'");
        // A program reading CSV or metrics still gets what the formatter writes for no runs. The
        // other formats leave stdout empty here.
        if (Options.Format == TFormat::Csv)
            std::fputs(FormatCsv(Options.View, {}).c_str(), stdout);
        if (Options.Format == TFormat::Metrics)
            std::fputs(KelvoHistory::MetricsText({}).c_str(), stdout);
        return ExitOk;
    }
    KelvoHistory::THistory history(path, KelvoHistory::TAccess::Read, [](const std::string& Message) {
        Say("note: " + Message);
    });
    // Everything is gathered before the first byte is printed, so an EHistory while reading leaves
    // stdout empty instead of half written.
    std::vector<TLine> lines;
    std::string metrics;
    try {
        if (Options.Format == TFormat::Metrics)
            metrics = Metrics(history);
        else
            lines = ViewLines(history, Options, image);
    } catch (const KelvoHistory::EHistory& error) {
        Say(error.what());
        return ExitFailed;
    }
    // Damage is asked for after the reading and is only a warning: the lines are still printed and
    // the status stays ExitOk.
    if (const std::optional<std::string> damage = history.Damage())
        Say("warning: " + *damage);
    switch (Options.Format) {
    case TFormat::Json:
        std::fputs(FormatJson(lines).c_str(), stdout);
        break;
    case TFormat::Csv:
        std::fputs(FormatCsv(Options.View, lines).c_str(), stdout);
        break;
    case TFormat::Metrics:
        std::fputs(metrics.c_str(), stdout);
        break;
    case TFormat::Table:
        // An empty package view still goes to FormatTable, which is given the image's hash as
        // well; the other views say on stderr that nothing matched.
        if (lines.empty() && Options.View != TView::Package)
            Say("no run matches");
        else
            std::fputs(FormatTable(Options.View, lines, image).c_str(), stdout);
        break;
    }
    return ExitOk;
}

}  // namespace

static int Main(int argc, char** argv)
{
    int status = ExitOk;
    try {
        const THistoryOptions options = ParseHistoryArgs(std::vector<std::string>(argv + 1, argv + argc));
        // Help is tested first, so it wins when both are set.
        if (options.Help)
            std::fputs(KelvoTool::HelpAnswer(HelpText()).c_str(), stdout);
        else if (options.Version)
            std::fputs(KelvoTool::VersionAnswer("kelvo-history").c_str(), stdout);
        else
            status = Show(options);
    } catch (const EUsage& error) {
        // Usage errors from the parsing and from PackageImageSha256, deep inside Show, both end
        // here, so a bad package argument exits with ExitUsage.
        Say(error.what());
        std::fputs(KelvoTool::TryHelp("kelvo-history").c_str(), stderr);
        return ExitUsage;
    }
    // The calls that print do not check their results, so a failed write to stdout is looked for
    // once, here, after all of them. It replaces the status of a run that otherwise succeeded.
    if (const auto failure = KelvoTool::StandardOutputFailure()) {
        Say(*failure);
        return ExitFailed;
    }
    return status;
}

int main(int argc, char** argv) { return KelvoTool::RunMain("kelvo-history", Main, argc, argv); }
