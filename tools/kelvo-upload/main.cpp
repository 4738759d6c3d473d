// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-upload: uploads one firmware package to many devices at once, on the
// loader's own upload engine.
#include "crypto/Sha256.h"
#include "history/HistoryPlace.h"
#include "history/RunRecorder.h"
#include "rollout/Rollout.h"
#include "signature/SecretBytes.h"
#include "text/Latin1.h"
#include "text/Terminal.h"
#include "tools/common/ToolMain.h"
#include "tools/common/ToolText.h"
#include "tools/kelvo-upload/Capture.h"
#include "tools/kelvo-upload/DeviceList.h"
#include "tools/kelvo-upload/Diagnosis.h"
#include "tools/kelvo-upload/HistoryRecord.h"
#include "tools/kelvo-upload/LinkCheck.h"
#include "tools/kelvo-upload/MetricsFile.h"
#include "tools/kelvo-upload/PackageCheck.h"
#include "tools/kelvo-upload/PackageImage.h"
#include "tools/kelvo-upload/Password.h"
#include "tools/kelvo-upload/PlanJson.h"
#include "tools/kelvo-upload/Report.h"
#include "tools/kelvo-upload/RolloutStart.h"
#include "tools/kelvo-upload/StopSignals.h"
#include "tools/kelvo-upload/UploadOptions.h"
#include "upload/FleetLoops.h"
#include "upload/PackageFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using KelvoUpload::FleetLoopsFor;
using KelvoUpload::IsPackageName;
using KelvoUpload::TDeviceView;
using KelvoUpload::TFleetLoops;
using KelvoUpload::TFleetObserver;
using KelvoUpload::TFleetSettings;
using KelvoUpload::TRunEnding;
using namespace KelvoUploadTool;

namespace {

constexpr std::chrono::milliseconds RedrawInterval{100};
constexpr std::chrono::milliseconds QuietInterval{1000};

// A message for the terminal: no byte of a file name or list line can move
// the cursor.
void Complain(const std::string& Text)
{
    std::fprintf(stderr, "kelvo-upload: %s\n", KelvoText::ForTerminal(KelvoText::FromUtf8(Text)).c_str());
}

std::vector<TDeviceArg> AllDevices(const TUploadOptions& Options)
{
    std::vector<TDeviceArg> devices;
    std::vector<std::string> files = Options.DeviceFiles;
    for (const TDeviceArg& device : Options.Devices) {
        if (device.Text == "-")
            files.push_back("-");  // a device list on standard input
        else
            devices.push_back(device);
    }
    for (const std::string& file : files) {
        std::vector<TDeviceArg> listed;
        const std::size_t room = DeviceLimit - std::min(DeviceLimit, devices.size());
        if (file == "-") {
            listed = ReadDeviceList(std::cin, "standard input", room);
        } else {
            struct stat info{};
            if (stat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                throw EUsage("cannot read the device list '" + file + "': it is a directory");
            std::ifstream in(file);
            if (!in)
                throw EUsage("cannot read the device list '" + file + "': " + std::strerror(errno));
            listed = ReadDeviceList(in, "'" + file + "'", room);
        }
        devices.insert(devices.end(), listed.begin(), listed.end());
    }
    if (devices.empty())
        throw EUsage("the device lists name no device");
    return devices;
}

struct TPrepared {
    std::vector<std::string> Addresses;
    TFleetSettings Settings;
    int Threads = 1;  // asked for, or the online processors
};

// Everything that can be refused before anything is sent. Throws EUsage.
TPrepared Prepare(const TUploadOptions& Options)
{
    TPrepared prepared;
    if (!IsPackageName(Options.Package))
        throw EUsage("'" + Options.Package + "' is no package: the package comes first and its name ends in .upg");
    prepared.Addresses = CheckDevices(AllDevices(Options));
    prepared.Settings.Wait = Options.Wait;
    prepared.Settings.Retries = Options.Retries;
    prepared.Settings.RetryDelay = Options.RetryDelay;
    prepared.Settings.Settle = Options.Settle;
    prepared.Settings.Parallel = std::min<int>(Options.Parallel.value_or(ParallelLimit),
                                               static_cast<int>(prepared.Addresses.size()));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    prepared.Threads = Options.Threads.value_or(static_cast<int>(std::clamp<long>(online, 1, ThreadsLimit)));
    return prepared;
}

// A pipe whose reading end is closed.
bool ReaderGone(int Fd)
{
    pollfd watched{Fd, POLLOUT, 0};
    return poll(&watched, 1, 0) == 1 && (watched.revents & POLLERR) != 0;
}

int StoppedStatus() { return ExitSignalBase + StopSignal(); }

// Each run holds one descriptor, its socket. Raises the soft descriptor limit
// to the hard one, and fits the runs at once to what it leaves, saying so.
// False, with errno set, when not even one run fits. Loops: the event loops;
// more than one keep two descriptors each and the writer's one beside them.
bool FitToDescriptors(int& Parallel, int Loops)
{
    // The loop's own descriptor, and room to spare.
    const int Spare = 8 + (Loops > 1 ? 2 * Loops + 1 : 0);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return true;  // nothing known: the runs say what they lack
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    int open = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(fds))
            open += entry->d_name[0] != '.';
        --open;  // the listing's own
        closedir(fds);
    }
    const long long room = static_cast<long long>(std::min<rlim_t>(limit.rlim_cur, 1 << 30)) - open - Spare;
    if (room < 1) {
        errno = EMFILE;
        return false;
    }
    if (room < Parallel) {
        std::fprintf(stderr,
                     "kelvo-upload: the descriptor limit (%llu) lets %lld uploads run at once; the other devices "
                     "wait for their turn\n",
                     static_cast<unsigned long long>(limit.rlim_cur), room);
        Parallel = static_cast<int>(room);
    }
    return true;
}

void Warn(const std::string& Text) { Complain("warning: " + Text); }

// The rollout's plan: which devices have the image already (with
// --skip-current, from the history) and which are canaries.
std::vector<KelvoRollout::TPlanEntry> PlanRollout(const TUploadOptions& Options, const TPrepared& Prepared,
                                                  KelvoHistory::THistory* History, const std::string& ImageSha256)
{
    std::vector<std::optional<KelvoHistory::TRunRecord>> latest(Prepared.Addresses.size());
    if (Options.SkipCurrent && History != nullptr) {
        if (!History->Readable())
            Complain("--skip-current: the upload history cannot be read, so no device is skipped");
        else
            for (std::size_t i = 0; i < latest.size(); ++i)
                latest[i] = History->Latest(Prepared.Addresses[i]);
    }
    return KelvoRollout::MakePlan(Prepared.Addresses, latest, ImageSha256, Options.SkipCurrent, Options.Canaries);
}

// What a dry run shows: what would happen to each device, in the list's
// order; nothing is sent and nothing recorded.
int ShowPlan(const std::vector<KelvoRollout::TPlanEntry>& Plan, const TUploadOptions& Options, bool Json,
             const TVerdict& Verdict)
{
    const long long retryDelay = static_cast<long long>(Options.RetryDelay.count());
    const KelvoRollout::TPlanCounts counts = KelvoRollout::CountPlan(Plan);
    if (Json) {
        for (const KelvoRollout::TPlanEntry& entry : Plan)
            std::printf("%s\n", PlanJson(entry).c_str());
        std::printf("%s\n", DryRunSummaryJson(counts, {Options.Retries, retryDelay}, ExitOk, Verdict).c_str());
        return ExitOk;
    }
    std::printf("%-15s  %-6s  %s\n", "DEVICE", "ACTION", "STAGE");
    for (const KelvoRollout::TPlanEntry& entry : Plan) {
        const bool upload = entry.Action == KelvoRollout::TAction::Upload;
        std::printf("%-15s  %-6s  %s\n", entry.Device.c_str(), KelvoRollout::ActionName(entry.Action),
                    upload ? KelvoRollout::StageName(entry.Stage) : "-");
    }
    const std::size_t uploads = counts.Upload, canaries = counts.Canaries, skips = counts.Skip;
    if (Options.Retries > 0)
        std::printf("Retries: up to %d for each device, each after a pause of %lld ms.\n", Options.Retries, retryDelay);
    else
        std::printf("Retries: none (--retries K; each after a pause of %lld ms).\n", retryDelay);
    std::printf("%zu %s: %zu to upload%s, %zu to skip. Dry run: nothing was sent.\n", Plan.size(),
                Plan.size() == 1 ? "device" : "devices", uploads,
                canaries > 0 ? (" (" + std::to_string(canaries) + (canaries == 1 ? " canary" : " canaries") + " first)").c_str()
                             : "",
                skips);
    std::printf("%s\n", VerdictText(Verdict).c_str());
    return ExitOk;
}

// --check: the link to each device; nothing goes to the device's port.
int CheckLinkTo(const std::vector<std::string>& Addresses, bool Json)
{
    std::string why;
    const std::vector<TLinkCheck> checks = CheckLinks(Addresses, why);
    if (checks.empty()) {
        Complain(why);
        return ExitFailed;
    }
    const bool all = std::all_of(checks.begin(), checks.end(),
                                 [](const TLinkCheck& Check) { return Check.Verdict == TLinkVerdict::Reachable; });
    const int status = all ? ExitOk : ExitFailed;
    std::fputs((Json ? CheckJson(checks, status) : CheckTable(checks)).c_str(), stdout);
    return KelvoTool::StandardOutputError() ? ExitFailed : status;
}

// NoStart, when not empty, says why no upload can start: every device then
// gets its result (not started, with that reason) and the summary all the
// same.
// Metrics, when given, makes the rollout's metrics file (written once
// already), which sees every event the report sees.
int Upload(TPrepared& Prepared, const TPackageImage& Image, bool Json, KelvoRollout::TRolloutGate& Gate,
           KelvoHistory::TRunRecorder& Recorder, const TVerdict& Verdict, const std::string& NoStart,
           const std::function<std::unique_ptr<TMetricsFile>(TFleetObserver&)>& Metrics)
{
    TJsonReport json(stdout, VerdictJson(Verdict), Image.Blocks());
    TTerminalReport terminal(stdout, VerdictText(Verdict));
    TFleetObserver& report = Json ? static_cast<TFleetObserver&>(json) : terminal;
    const std::unique_ptr<TMetricsFile> metrics = Metrics ? Metrics(report) : nullptr;
    THistoryRecord observer(metrics ? static_cast<TFleetObserver&>(*metrics) : report, Recorder, Image.Blocks());
    TRolloutStart start(Gate);
    TFleetLoops fleet(Prepared.Addresses, Image.Bytes(), Prepared.Settings, observer, StopWakeFd(), &start,
                      FleetLoopsFor(Prepared.Threads, Prepared.Settings.Parallel));
    bool ran = false;
    if (NoStart.empty()) {
        if (Json && !metrics)
            ran = fleet.Run(nullptr, QuietInterval);
        else
            ran = fleet.Run(
                [&] {
                    if (!Json)
                        terminal.Draw(fleet);
                    if (metrics)
                        metrics->Tick();
                },
                Json ? QuietInterval : RedrawInterval);
        if (!ran)
            Complain(std::string("the upload loop failed: ") + std::strerror(errno));
    }
    observer.Flush();
    if (metrics)
        metrics->Flush();

    std::vector<TDeviceView> results = fleet.Results();
    for (TDeviceView& view : results)
        if (!NoStart.empty() && view.Last.Ending == TRunEnding::NotStarted)
            view.Last.Message = NoStart;
    const TTally tally = Tally(results);
    const int status = StopSignal() != 0   ? StoppedStatus()
                       : !ran              ? ExitFailed
                       : tally.Failed > 0 || tally.NotStarted > 0 ? ExitFailed
                                                                  : ExitOk;
    if (Json)
        json.Finish(results, status);
    else
        terminal.Finish(fleet, results, status);
    return status;
}

}  // namespace

static int Main(int argc, char** argv)
{
    // The password is in this process's memory: no core dump and no other
    // user's debugger may read it.
    KelvoSignature::KeepOutOfCoreDumps();
    TUploadOptions options;
    TPrepared prepared;
    try {
        options = ParseUploadArgs(std::vector<std::string>(argv + 1, argv + argc));
        if (options.Help)
            return KelvoTool::Answer("kelvo-upload", KelvoTool::HelpAnswer(HelpText()));
        if (options.Version)
            return KelvoTool::Answer("kelvo-upload", KelvoTool::VersionAnswer("kelvo-upload"));
        if (options.Check)
            return CheckLinkTo(CheckDevices(AllDevices(options)),
                               ReportFormat(options, isatty(STDOUT_FILENO) != 0) == TReportFormat::Json);
        prepared = Prepare(options);
    } catch (const EUsage& error) {
        Complain(error.Message());
        std::fputs(KelvoTool::TryHelp("kelvo-upload").c_str(), stderr);
        return ExitUsage;
    }
    if (!InstallStopSignals()) {
        Complain(std::string("cannot make the stop pipe: ") + std::strerror(errno));
        return ExitFailed;
    }

    TPackageImage image;
    std::string why;
    if (!image.Load(options.Package, why)) {
        Complain("cannot read the package '" + options.Package + "': " + why);
        return ExitRefused;
    }
    if (image.Bytes().empty() && !options.AllowEmpty) {
        Complain("the package '" + options.Package + "' has an empty image: the devices would get only the "
                 "password and the end datagram; give --allow-empty if that is meant");
        return ExitRefused;
    }
    // The signature, on the bytes in memory that the runs then send; before
    // the password is asked for and before any datagram.
    TVerdict verdict{std::nullopt, "--no-verify", {}};
    if (options.NoVerify) {
        const TConfiguredKeys configured = ConfiguredKeyFiles(options.TrustedKeys);
        if (!configured.Unlisted.empty())
            verdict.Notice = "--no-verify overrides whatever keys there are (" + configured.Unlisted + ")";
        else if (configured.Files > 0)
            verdict.Notice = "--no-verify overrides " + std::to_string(configured.Files) +
                             (configured.Files == 1 ? " trusted key" : " trusted keys") + " configured";
        if (!verdict.Notice.empty())
            Warn(verdict.Notice + ": the package is sent unverified");
    } else {
        // A key that cannot be read says what to mend itself; a package
        // refused for its signature gets the hint.
        bool keysRead = false;
        try {
            const TTrustedKeys trusted = TrustedKeys(options.TrustedKeys);
            keysRead = true;
            for (const std::string& notice : trusted.Notices)
                Warn(notice);
            verdict = CheckPackage(options.Package, image.Whole(), trusted, options.RequireSignature);
        } catch (const ERefused& error) {
            Complain(keysRead ? std::string(error.what()) + "; hint: " + RefusedPackageHint : error.what());
            return ExitRefused;
        }
    }
    // The password's one place; the runs read it there and copy it nowhere.
    std::optional<TSecretBytes> password;
    try {
        password = TakePassword(options.PasswordFile);
        prepared.Settings.Password = password->View();
    } catch (const EUsage& error) {
        // A signal that came while the password file was being opened or
        // read (a FIFO nobody writes) ends the run as any other interrupt.
        if (StopSignal() != 0)
            return StoppedStatus();
        Complain(error.Message());
        return ExitUsage;
    } catch (const EInterrupted&) {
        return StoppedStatus();
    }
    if (StopSignal() != 0)
        return StoppedStatus();

    // The history: where it is, whether it can be read and written. It only
    // ever warns; what is sent does not depend on it.
    const KelvoHistory::THistoryPlace place = KelvoHistory::HistoryPlaceFromEnvironment();
    if (options.SkipCurrent && !options.History && place.Off) {
        Complain("--skip-current reads the upload history, which KELVO_HISTORY=off turns off");
        return ExitUsage;
    }
    const std::unique_ptr<KelvoHistory::THistory> history =
        KelvoHistory::OpenUploadHistory(options.NoHistory, options.History, Warn);
    if (history && history->NotARegularFile()) {
        // A wrong place, not a troubled history: a FIFO would hold every
        // write up, a folder takes no rows.
        Complain("nothing was sent: give the upload history a regular file (--history FILE or KELVO_HISTORY), "
                 "or --no-history");
        return ExitFailed;
    }
    // The image's digest is for the history and the metrics alone: their
    // rows and samples, and the devices --skip-current finds with the image
    // already.
    const bool recording = history && history->Writable();
    const std::string imageSha256 = recording || options.SkipCurrent || options.MetricsFile
                                        ? KelvoCrypto::Sha256Hex(image.Bytes().data(), image.Bytes().size())
                                        : std::string();
    const std::vector<KelvoRollout::TPlanEntry> plan = PlanRollout(options, prepared, history.get(), imageSha256);
    const bool json = ReportFormat(options, isatty(STDOUT_FILENO) != 0) == TReportFormat::Json;
    if (options.DryRun) {
        const int shown = ShowPlan(plan, options, json, verdict);
        return KelvoTool::StandardOutputError() ? ExitFailed : shown;
    }
    // The capture is made before the first datagram, or nothing is sent.
    TCapture capture;
    if (options.Capture) {
        std::string why;
        struct stat package{}, target{};
        if (stat(options.Package.c_str(), &package) == 0 && stat(options.Capture->c_str(), &target) == 0 &&
            package.st_dev == target.st_dev && package.st_ino == target.st_ino) {
            Complain("nothing was sent: the capture '" + *options.Capture + "' is the package itself");
            return ExitUsage;
        }
        if (!capture.Open(*options.Capture, why)) {
            Complain("nothing was sent: cannot write the capture '" + *options.Capture + "': " + why);
            return ExitFailed;
        }
        prepared.Settings.Tap = &capture;
    }
    KelvoRollout::TRolloutGate gate(plan, options.MaxFailures);
    KelvoHistory::TRunRecorder recorder(
        recording ? history.get() : nullptr, "kelvo-upload",
        {options.Package, recording ? image.Description() : std::string(), imageSha256,
         static_cast<std::int64_t>(image.Bytes().size()), image.Blocks(), verdict.KeyId});

    std::string noStart;
    if (!FitToDescriptors(prepared.Settings.Parallel, FleetLoopsFor(prepared.Threads, prepared.Settings.Parallel))) {
        noStart = std::string("no upload can start: ") + std::strerror(errno) +
                  " (raise the descriptor limit, ulimit -n)";
        Complain(noStart);
    }
    // The metrics file, written once before anything is sent: a place that
    // cannot take it refuses the rollout rather than leave it unwatched.
    std::function<std::unique_ptr<TMetricsFile>(TFleetObserver&)> metrics;
    if (options.MetricsFile) {
        const KelvoHistory::TRunStart package = KelvoHistory::PackageRunStart(
            {options.Package, image.Description(), imageSha256, static_cast<std::int64_t>(image.Bytes().size()),
             image.Blocks(), verdict.KeyId});
        try {
            TMetricsFile::WriteEmpty(*options.MetricsFile);
        } catch (const Exception& error) {
            Complain(std::string("nothing was sent: ") + error.what());
            return ExitFailed;
        }
        metrics = [&options, package](TFleetObserver& Next) {
            return std::make_unique<TMetricsFile>(Next, *options.MetricsFile, package, Warn);
        };
    }
    const int status = Upload(prepared, image, json, gate, recorder, verdict, noStart, metrics);
    if (!capture.Good())
        Complain("the capture '" + *options.Capture + "' lacks datagrams: a write to it failed");
    if (const auto error = KelvoTool::StandardOutputError()) {
        if (ReaderGone(STDOUT_FILENO)) {
            // The report's reader stopped reading (| head): the uploads went
            // on to their end all the same, and the status is theirs.
            Complain("the report's reader went away before its end; the uploads were not affected");
            return status;
        }
        Complain("cannot write the report: " + *error);
        return status == ExitOk ? ExitFailed : status;
    }
    return status;
}

int main(int argc, char** argv) { return KelvoTool::RunMain("kelvo-upload", Main, argc, argv); }
