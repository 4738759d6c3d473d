// SPDX-License-Identifier: GPL-3.0-or-later
#include "rollout/Rollout.h"

#include <algorithm>
#include <cctype>

using KelvoUpload::EndingName;
using KelvoUpload::TRunEnding;

namespace KelvoRollout {

namespace {

// Decides which devices of a fleet get an upload and when each first run may start. MakePlan turns
// the device list and the history into plan entries, and TRolloutGate keeps its own copy of that
// plan. FirstRun answers from counters that Finished updates, so each canary has to be reported
// there after its retries, or the remaining devices keep getting Wait. CountPlan totals the same
// entries.
bool SameDigest(std::string_view A, std::string_view B)
{
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               return std::tolower(static_cast<unsigned char>(X)) == std::tolower(static_cast<unsigned char>(Y));
           });
}

}  // namespace

const char* ActionName(TAction Action) { return Action == TAction::Upload ? "upload" : "skip"; }
const char* StageName(TStage Stage) { return Stage == TStage::Canary ? "canary" : "rest"; }

bool HasImage(const std::optional<KelvoHistory::TRunRecord>& Latest, std::string_view ImageSha256)
{
    // The empty check matters because two empty digests compare equal: a record without a digest
    // would otherwise count as having the image.
    return Latest && Latest->Ended && Latest->ResultName == EndingName(TRunEnding::Ok) && !ImageSha256.empty() &&
           SameDigest(Latest->ImageSha256, ImageSha256);
}

std::vector<TPlanEntry> MakePlan(const std::vector<std::string>& Devices,
                                 const std::vector<std::optional<KelvoHistory::TRunRecord>>& Latest,
                                 std::string_view ImageSha256, bool SkipCurrent, int Canaries)
{
    std::vector<TPlanEntry> plan;
    int canaries = 0;
    for (std::size_t i = 0; i < Devices.size(); ++i) {
        TPlanEntry entry{Devices[i], TAction::Upload, TStage::Rest};
        // A device beyond the end of Latest has no known run and is uploaded to.
        if (SkipCurrent && i < Latest.size() && HasImage(Latest[i], ImageSha256))
            entry.Action = TAction::Skip;
        else if (canaries < Canaries) {
            // Skipped devices take no canary place: with one canary and devices A (current), B and
            // C, B is the canary.
            entry.Stage = TStage::Canary;
            ++canaries;
        }
        plan.push_back(entry);
    }
    return plan;
}

TRolloutGate::TRolloutGate(const std::vector<TPlanEntry>& Plan, std::optional<int> MaxFailures)
    : FPlan(Plan), FMaxFailures(MaxFailures), FDone(Plan.size(), false)
{
    // Counted from the plan, since it may hold fewer uploads than the canaries asked for.
    FCanariesLeft = static_cast<int>(std::count_if(Plan.begin(), Plan.end(), [](const TPlanEntry& Entry) {
        return Entry.Action == TAction::Upload && Entry.Stage == TStage::Canary;
    }));
}

TGate TRolloutGate::FirstRun(std::size_t Index) const
{
    // A spent budget holds back canaries too.
    if (Index >= FPlan.size() || FPlan[Index].Action != TAction::Upload || FDone[Index] || BudgetSpent())
        return TGate::Never;
    if (FPlan[Index].Stage == TStage::Canary)
        return TGate::Start;
    // One failed canary settles it, even while others still run.
    if (FCanaryFailed)
        return TGate::Never;
    return FCanariesLeft > 0 ? TGate::Wait : TGate::Start;
}

void TRolloutGate::Finished(std::size_t Index, bool Ok)
{
    // A repeated report must not count twice.
    if (Index >= FPlan.size() || FDone[Index] || FPlan[Index].Action != TAction::Upload)
        return;
    FDone[Index] = true;
    if (!Ok)
        ++FFailed;
    if (FPlan[Index].Stage == TStage::Canary) {
        --FCanariesLeft;
        if (!Ok)
            FCanaryFailed = true;
    }
}

TPlanCounts CountPlan(const std::vector<TPlanEntry>& Plan)
{
    TPlanCounts counts;
    counts.Devices = Plan.size();
    for (const TPlanEntry& entry : Plan) {
        const bool upload = entry.Action == TAction::Upload;
        counts.Upload += upload;
        counts.Canaries += upload && entry.Stage == TStage::Canary;
    }
    counts.Skip = counts.Devices - counts.Upload;
    return counts;
}

}  // namespace KelvoRollout
