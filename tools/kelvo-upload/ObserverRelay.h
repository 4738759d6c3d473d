// SPDX-License-Identifier: GPL-3.0-or-later
// An observer between the fleet and the next one (the report) that passes
// every event on. One that records what it sees (the history, the metrics)
// derives from it, overrides the events it records and passes each on
// through the relay's own.
#pragma once

#include "upload/Fleet.h"

namespace KelvoUploadTool {

class TObserverRelay : public KelvoUpload::TFleetObserver {
public:
    explicit TObserverRelay(KelvoUpload::TFleetObserver& Next) : FNext(Next) {}

    void Started(const std::string& Address, int Attempt) override { FNext.Started(Address, Attempt); }
    void PasswordSent(const std::string& Address, int Attempt) override { FNext.PasswordSent(Address, Attempt); }
    void SocketError(const std::string& Address, int Attempt, int Errno) override
    {
        FNext.SocketError(Address, Attempt, Errno);
    }
    void RunEnded(const std::string& Address, int Attempt, const KelvoUpload::TOutcome& Outcome, bool Retry) override
    {
        FNext.RunEnded(Address, Attempt, Outcome, Retry);
    }
    void StartsDone() override { FNext.StartsDone(); }
    void Idle() override { FNext.Idle(); }

private:
    KelvoUpload::TFleetObserver& FNext;
};

}  // namespace KelvoUploadTool
