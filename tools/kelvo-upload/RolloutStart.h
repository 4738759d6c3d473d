// SPDX-License-Identifier: GPL-3.0-or-later
// The rollout rules as the many-run loop's start gate: devices that have
// the image are skipped, the canary stage and the failure budget decide
// when the others start.
#pragma once

#include "rollout/Rollout.h"
#include "upload/StartGate.h"

namespace KelvoUploadTool {

class TRolloutStart : public KelvoUpload::TStartGate {
public:
    explicit TRolloutStart(KelvoRollout::TRolloutGate& Gate) : FGate(Gate) {}

    bool Skipped(std::size_t Index, std::string& Why) const override;
    TAnswer FirstRun(std::size_t Index, std::string& Why) override;
    bool MayRetry() const override { return FGate.MayRetry(); }
    void Finished(std::size_t Index, bool Ok) override { FGate.Finished(Index, Ok); }

private:
    KelvoRollout::TRolloutGate& FGate;
};

}  // namespace KelvoUploadTool
