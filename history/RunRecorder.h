// SPDX-License-Identifier: GPL-3.0-or-later
// What an uploader needs of the history: the file chosen from its options
// and the environment, and a recorder that fills every row of one
// invocation with what its runs share (the id, program, user, host and
// package) so the uploader gives only what differs from run to run.
#pragma once

#include "history/History.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace KelvoHistory {

// The history an uploader writes: none with NoHistory (--no-history) or
// KELVO_HISTORY=off, else HistoryFile (--history FILE), else KELVO_HISTORY,
// else the per-user file, whose folders are made (0700) when missing. A
// place that cannot be used warns through Warn and gives none.
std::unique_ptr<THistory> OpenUploadHistory(bool NoHistory, const std::optional<std::string>& HistoryFile,
                                            const THistory::TWarn& Warn);

// What every run of one invocation sends.
struct TPackageFacts {
    std::string Path;         // as given; the row keeps its file name
    std::string Description;  // the package's bytes (Latin-1)
    std::string ImageSha256;
    std::int64_t ImageBytes = 0;
    int PlannedBlocks = 0;
    std::optional<std::string> SigningKey;  // the verified signature's key id
};

// What a row of a run that sends Package holds of it: the file name, the
// description as UTF-8, the image's digest and size, the blocks, the key.
TRunStart PackageRunStart(const TPackageFacts& Package);

class TRunRecorder {
public:
    // History may be null (no history): every call then does nothing.
    TRunRecorder(THistory* History, const std::string& Program, const TPackageFacts& Package);

    const std::string& Invocation() const { return FTemplate.Invocation; }

    // A row for a run that begins now; its id, or nothing.
    std::optional<std::int64_t> Begun(const std::string& Device, int Attempt);
    // Rows for runs that begin together, in one transaction.
    std::vector<std::optional<std::int64_t>> Begun(const std::vector<std::pair<std::string, int>>& Runs);
    void Ended(std::optional<std::int64_t> Id, const std::string& Result, int BlocksAnswered,
               std::optional<int> Errno, double Seconds);
    // A run's end as of now, to be written later with others.
    static TRunEnd EndNow(const std::string& Result, int BlocksAnswered, std::optional<int> Errno, double Seconds,
                          int StrayReplies = 0, const std::string& Stage = "",
                          const std::string& Hint = "");
    // Runs that ended, written in one transaction.
    void Ended(const std::vector<std::pair<std::optional<std::int64_t>, TRunEnd>>& Runs);

private:
    THistory* FHistory;
    TRunStart FTemplate;
};

}  // namespace KelvoHistory
