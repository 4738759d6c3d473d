// SPDX-License-Identifier: GPL-3.0-or-later
// What decides when the many-run loop (TFleet) may start each device's run:
// the loop asks before it starts one and tells when a device is done. A
// front end adapts its own rules to it (kelvo-upload its rollout rules:
// skipping devices that have the image, the canary stage, the failure
// budget); without a gate every device starts in its turn.
#pragma once

#include <cstddef>
#include <string>

namespace KelvoUpload {

class TStartGate {
public:
    enum class TAnswer {
        Start,  // start it now
        Wait,   // not yet: ask again when a run has ended
        Never,  // held back for good
        Elsewhere,  // another loop runs it: this loop forgets it
    };

    virtual ~TStartGate() = default;

    // Device Index needs no run at all; Why says why, for the reports.
    virtual bool Skipped(std::size_t Index, std::string& Why) const = 0;
    // Whether device Index's first run may start now; with Never, Why says
    // why.
    virtual TAnswer FirstRun(std::size_t Index, std::string& Why) = 0;
    // Whether a failed device may be tried again.
    virtual bool MayRetry() const = 0;
    // Device Index is done, after its retries: ok or not.
    virtual void Finished(std::size_t Index, bool Ok) = 0;

    // A gate shared by several loops: runs of other loops are still in
    // flight and may change the answers, so a loop left with devices that
    // wait stays rather than end.
    virtual bool Pending() const { return false; }
    // Readable when the answers may have changed (-1: never); TakeWake
    // reads it empty.
    virtual int WakeFd() const { return -1; }
    virtual void TakeWake() {}
};

}  // namespace KelvoUpload
