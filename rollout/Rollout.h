// SPDX-License-Identifier: GPL-3.0-or-later
// How a rollout to a fleet goes, apart from the uploads themselves: which
// devices already have the image (--skip-current), the canary stage (the
// first N uploads go alone; the rest only if all of them ended ok) and the
// failure budget (after K failed devices nothing new starts). Plain values;
// the uploader asks before it starts a run and tells when a device is done.
#pragma once

#include "history/History.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KelvoRollout {

enum class TAction { Upload, Skip };
enum class TStage { Canary, Rest };

const char* ActionName(TAction Action);  // "upload", "skip"
const char* StageName(TStage Stage);     // "canary", "rest"

// True when Latest, a device's latest run in the history, ended ok with the
// image whose SHA-256 is ImageSha256. A run that never ended (its program
// stopped) is not ok.
bool HasImage(const std::optional<KelvoHistory::TRunRecord>& Latest, std::string_view ImageSha256);

struct TPlanEntry {
    std::string Device;
    TAction Action = TAction::Upload;
    TStage Stage = TStage::Rest;
};

// What happens to each device, in the list's order. Latest[i] is device i's
// latest run. With SkipCurrent, a device that has the image is skipped. The
// first Canaries devices that are uploaded to form the canary stage.
std::vector<TPlanEntry> MakePlan(const std::vector<std::string>& Devices,
                                 const std::vector<std::optional<KelvoHistory::TRunRecord>>& Latest,
                                 std::string_view ImageSha256, bool SkipCurrent, int Canaries);

// Whether a device's first run may start now.
enum class TGate {
    Start,  // start it
    Wait,   // not yet: the canaries have not all ended
    Never,  // held back: a canary failed, or the failure budget is spent
};

// The canary stage and the failure budget over a plan. Indexes are the
// plan's. Skipped devices never start.
class TRolloutGate {
public:
    // MaxFailures: the failed devices after which nothing new starts
    // (nothing for no limit).
    TRolloutGate(const std::vector<TPlanEntry>& Plan, std::optional<int> MaxFailures);

    TGate FirstRun(std::size_t Index) const;
    // Whether a failed device may be tried again (--retries): not once the
    // failure budget is spent.
    bool MayRetry() const { return !BudgetSpent(); }
    // Device Index is done, after its retries: ok or not.
    void Finished(std::size_t Index, bool Ok);

    bool Skipped(std::size_t Index) const
    {
        return Index < FPlan.size() && FPlan[Index].Action == TAction::Skip;
    }
    bool CanaryFailed() const { return FCanaryFailed; }
    bool BudgetSpent() const { return FMaxFailures && FFailed >= *FMaxFailures; }
    int Failed() const { return FFailed; }

private:
    std::vector<TPlanEntry> FPlan;
    std::optional<int> FMaxFailures;
    std::vector<bool> FDone;
    int FCanariesLeft = 0;
    bool FCanaryFailed = false;
    int FFailed = 0;
};

}  // namespace KelvoRollout

namespace KelvoRollout {

// How many devices of a plan are uploaded to and how many skipped.
struct TPlanCounts {
    std::size_t Devices = 0;
    std::size_t Upload = 0;
    std::size_t Skip = 0;
    std::size_t Canaries = 0;  // of those uploaded to
};
TPlanCounts CountPlan(const std::vector<TPlanEntry>& Plan);

}  // namespace KelvoRollout
