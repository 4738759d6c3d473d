// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/RunRecorder.h"

#include "history/HistoryPlace.h"
#include "history/RunFacts.h"
#include "text/Latin1.h"

namespace KelvoHistory {

// Connects an upload program to the history: opens it if wanted, then turns the start and end of
// runs into rows. A null history means recording is off, and the recorder accepts that, so callers
// need no checks of their own. The facts shared by all runs are gathered once in a template; Begun
// copies it per run and gives row ids, which the caller hands back to Ended.
std::unique_ptr<THistory> OpenUploadHistory(bool NoHistory, const std::optional<std::string>& HistoryFile,
                                            const THistory::TWarn& Warn)
{
    if (NoHistory)
        return nullptr;
    std::string path;
    // A file given by the caller goes before the environment, even before KELVO_HISTORY=off, and
    // its folder is not made.
    if (HistoryFile) {
        path = *HistoryFile;
    } else {
        const THistoryPlace place = HistoryPlaceFromEnvironment();
        if (place.Off)
            return nullptr;
        if (!place.Problem.empty()) {
            // Warn may be an empty function, and calling that would throw.
            if (Warn)
                Warn(place.Problem + "; runs are not recorded");
            return nullptr;
        }
        std::string error;
        if (place.Default && !MakeHistoryFolder(place.Path, error)) {
            if (Warn)
                Warn("cannot keep the upload history: " + error + "; runs are not recorded");
            return nullptr;
        }
        path = place.Path;
    }
    return std::make_unique<THistory>(path, TAccess::Write, Warn);
}

TRunStart PackageRunStart(const TPackageFacts& Package)
{
    TRunStart run;
    // Keeps what follows the last slash: "out/fw.bin" is recorded as "fw.bin".
    const std::size_t slash = Package.Path.rfind('/');
    run.PackageName = slash == std::string::npos ? Package.Path : Package.Path.substr(slash + 1);
    run.Description = KelvoText::Latin1ToUtf8(Package.Description);
    run.ImageSha256 = Package.ImageSha256;
    run.ImageBytes = Package.ImageBytes;
    run.PlannedBlocks = Package.PlannedBlocks;
    run.SigningKey = Package.SigningKey;
    return run;
}

TRunRecorder::TRunRecorder(THistory* History, const std::string& Program, const TPackageFacts& Package)
    : FHistory(History)
{
    if (FHistory != nullptr)
        FTemplate = PackageRunStart(Package);
    // Made once per recorder, so the rows it begins share one id; it is set even when nothing is
    // recorded.
    FTemplate.Invocation = NewInvocationId();
    FTemplate.Program = Program;
    FTemplate.Version = KELVO_VERSION;
    if (FHistory == nullptr)
        return;  // no rows: the user's and host's names are not looked up
    FTemplate.User = UserName();
    FTemplate.Host = HostName();
}

std::vector<std::optional<std::int64_t>> TRunRecorder::Begun(const std::vector<std::pair<std::string, int>>& Runs)
{
    // One empty id per run, so the caller can match ids to runs by position whether or not there
    // is a history.
    if (FHistory == nullptr)
        return std::vector<std::optional<std::int64_t>>(Runs.size());
    // Taken once, so runs begun together carry exactly the same start time.
    const std::string now = IsoNow();
    std::vector<TRunStart> rows;
    for (const auto& [device, attempt] : Runs) {
        TRunStart row = FTemplate;
        row.Started = now;
        row.Device = device;
        row.Attempt = attempt;
        rows.push_back(std::move(row));
    }
    return FHistory->Begin(rows);
}

std::optional<std::int64_t> TRunRecorder::Begun(const std::string& Device, int Attempt)
{
    return Begun({{Device, Attempt}}).front();
}

void TRunRecorder::Ended(std::optional<std::int64_t> Id, const std::string& Result, int BlocksAnswered,
                         std::optional<int> Errno, double Seconds)
{
    Ended({{Id, EndNow(Result, BlocksAnswered, Errno, Seconds)}});
}

// Stamps the end time at the moment of the call, so call it when the run ends, even if the rows
// are written later in one batch.
TRunEnd TRunRecorder::EndNow(const std::string& Result, int BlocksAnswered, std::optional<int> Errno, double Seconds,
                             int StrayReplies, const std::string& Stage, const std::string& Hint)
{
    // Filled by position in the order of TRunEnd's fields, where BlocksAnswered comes before the
    // result name, unlike in the parameters.
    return TRunEnd{IsoNow(), BlocksAnswered, Result, Errno, Seconds, StrayReplies, Stage, Hint};
}

void TRunRecorder::Ended(const std::vector<std::pair<std::optional<std::int64_t>, TRunEnd>>& Runs)
{
    if (FHistory != nullptr)
        FHistory->End(Runs);
}

}  // namespace KelvoHistory
