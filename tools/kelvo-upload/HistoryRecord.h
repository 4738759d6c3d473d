// SPDX-License-Identifier: GPL-3.0-or-later
// The fleet's runs into the upload history: an observer that passes every
// event on to the report and writes a row for each run, begun before its
// first datagram and completed when it ends (an interrupted run ends as
// "interrupted"). Ends are written together: when new runs start, when the
// oldest unwritten one is EndDelay old and the loop goes to sleep, and at
// Flush; a program killed meanwhile leaves those rows unknown, never ok.
// The history never changes what the runs do: a history that fails turns
// itself off with one warning.
#pragma once

#include "history/RunRecorder.h"
#include "tools/kelvo-upload/ObserverRelay.h"

#include <chrono>
#include <map>
#include <utility>
#include <vector>

namespace KelvoUploadTool {

class THistoryRecord : public TObserverRelay {
public:
    // ImageBlocks: the blocks of the image the runs send (for the stage).
    THistoryRecord(KelvoUpload::TFleetObserver& Report, KelvoHistory::TRunRecorder& Recorder, int ImageBlocks)
        : TObserverRelay(Report), FRecorder(Recorder), FImageBlocks(ImageBlocks)
    {
    }

    void Started(const std::string& Address, int Attempt) override;
    void RunEnded(const std::string& Address, int Attempt, const KelvoUpload::TOutcome& Outcome, bool Retry) override;
    void StartsDone() override;
    void Idle() override;
    // Writes every end not yet written (when the runs are over).
    void Flush();

private:
    using TKey = std::pair<std::string, int>;
    // Writes the rows of the runs started and not yet written.
    void WriteBegun();

    KelvoHistory::TRunRecorder& FRecorder;
    int FImageBlocks;
    std::vector<TKey> FBegun;                                // started, row not yet written
    std::map<TKey, std::optional<std::int64_t>> FRows;       // runs in flight and their rows
    std::vector<std::pair<std::optional<std::int64_t>, KelvoHistory::TRunEnd>> FEnded;  // not yet written
    std::chrono::steady_clock::time_point FFirstEnded{};
};

}  // namespace KelvoUploadTool
