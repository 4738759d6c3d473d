// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/RolloutStart.h"

using KelvoUpload::TStartGate;

namespace KelvoUploadTool {

// Answers the upload loop by asking the rollout gate it holds by reference, and puts the reason
// into words: Why is written only for a skipped device or one that will never start.
bool TRolloutStart::Skipped(std::size_t Index, std::string& Why) const
{
    if (!FGate.Skipped(Index))
        return false;
    Why = "has the image";
    return true;
}

TStartGate::TAnswer TRolloutStart::FirstRun(std::size_t Index, std::string& Why)
{
    switch (FGate.FirstRun(Index)) {
    case KelvoRollout::TGate::Start: return TAnswer::Start;
    case KelvoRollout::TGate::Wait: return TAnswer::Wait;
    case KelvoRollout::TGate::Never: break;
    }
    // The budget is asked first, so it is the reason told when a canary has failed as well.
    Why = FGate.BudgetSpent() ? "the failure budget is spent" : "a canary failed";
    return TAnswer::Never;
}

}  // namespace KelvoUploadTool
