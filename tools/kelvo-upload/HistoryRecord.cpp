// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/HistoryRecord.h"

#include "tools/kelvo-upload/Diagnosis.h"

using KelvoUpload::EndingName;
using KelvoUpload::TOutcome;

namespace KelvoUploadTool {

namespace {

// How long an end may wait to be written with others.
constexpr std::chrono::milliseconds EndDelay{250};

}  // namespace

void THistoryRecord::Started(const std::string& Address, int Attempt)
{
    // Only queues the key; FRecorder is asked for a row in WriteBegun, which StartsDone, Flush and
    // RunEnded call.
    FBegun.emplace_back(Address, Attempt);
    TObserverRelay::Started(Address, Attempt);
}

void THistoryRecord::WriteBegun()
{
    if (FBegun.empty())
        return;
    // The runs that start together get their rows in one transaction.
    const std::vector<std::optional<std::int64_t>> ids = FRecorder.Begun(FBegun);
    // The ids match FBegun by position. The attempt is part of the key, so a retry of the same
    // address gets a row of its own.
    for (std::size_t i = 0; i < FBegun.size(); ++i)
        FRows[FBegun[i]] = ids[i];
    FBegun.clear();
}

void THistoryRecord::StartsDone()
{
    Flush();
    WriteBegun();
    TObserverRelay::StartsDone();
}

void THistoryRecord::Idle()
{
    // An end queued at 0 ms and another at 200 ms are written together by the first Idle from 250
    // ms on.
    if (!FEnded.empty() && std::chrono::steady_clock::now() - FFirstEnded >= EndDelay)
        Flush();
    TObserverRelay::Idle();
}

void THistoryRecord::Flush()
{
    WriteBegun();
    if (FEnded.empty())
        return;
    FRecorder.Ended(FEnded);
    FEnded.clear();
}

void THistoryRecord::RunEnded(const std::string& Address, int Attempt, const TOutcome& Outcome, bool Retry)
{
    // A run may end while its start is still queued; without its row in FRows the lookup below
    // would miss it and the end would not be recorded.
    WriteBegun();
    const auto row = FRows.find({Address, Attempt});
    if (row != FRows.end()) {
        // Only the first end of an empty batch sets the time; if later ones did too, a steady
        // stream of ends would keep postponing the write.
        if (FEnded.empty())
            FFirstEnded = std::chrono::steady_clock::now();
        const TDiagnosis diagnosis = Diagnose(Outcome, FImageBlocks);
        FEnded.emplace_back(row->second, KelvoHistory::TRunRecorder::EndNow(
                                             std::string(EndingName(Outcome.Ending)), Outcome.Blocks, Outcome.Errno,
                                             Outcome.Seconds, Outcome.StrayReplies, diagnosis.Stage, diagnosis.Hint));
        FRows.erase(row);
    }
    TObserverRelay::RunEnded(Address, Attempt, Outcome, Retry);
}

}  // namespace KelvoUploadTool
