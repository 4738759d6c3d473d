// SPDX-License-Identifier: GPL-3.0-or-later
// Many uploads at once over several many-run loops (TFleet), one thread
// each, for fleets too large for one core. With one loop it is that loop on
// the calling thread, exactly.
//
// With more: every loop knows every device, and one start gate shared by
// all of them decides as the rollout's gate would on one loop. A loop that
// may start a run takes the first device no loop has taken yet, so the
// devices start in their order whichever loop has room; the device is the
// taker's for good (its run, its retries), and the other loops forget it.
// The canary stage and the failure budget are the one gate's, counted over
// all loops; a loop left with devices that wait for the canaries sleeps
// until another loop's device is done (an eventfd of its own), and ends
// only when no run is in flight anywhere.
//
// The loops call nobody's observer: they queue their events (under one
// lock, an eventfd to wake the caller) and the calling thread hands them to
// the observer in their order, so that one thread alone writes the reports,
// the history and the metrics. A loop that starts runs waits until the
// caller has handed on their starts (StartsDone), so that each run's
// history row is begun before its first datagram, as on one loop. The
// caller also calls Tick and Idle. The live view reads each device's state
// as its loop last copied it (every Interval).
//
// Every loop watches the stop descriptor itself: a stop ends every loop's
// runs in flight. A capture (TFleetTap) is called under a lock of its own.
#pragma once

#include "upload/Fleet.h"

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace KelvoUpload {

// Each loop has at least this many runs at once to serve.
constexpr int DevicesPerLoop = 64;

// The loops for a fleet: Asked (the processors, or what the user asked
// for), but no more than one per DevicesPerLoop runs at once; at least 1.
int FleetLoopsFor(int Asked, int RunsAtOnce);

class TFleetLoops : public TFleetViews {
public:
    // As TFleet's; Loops: how many loops (threads) share the runs.
    // Settings.Parallel is the runs at once over all loops.
    TFleetLoops(std::vector<std::string> Addresses, std::span<const unsigned char> Image, TFleetSettings Settings,
                TFleetObserver& Observer, int StopFd, TStartGate* Gate, int Loops);
    ~TFleetLoops() override;
    TFleetLoops(const TFleetLoops&) = delete;
    TFleetLoops& operator=(const TFleetLoops&) = delete;

    // As TFleet::Run; Tick and the observer are called on this thread only.
    // False, with errno set, when a loop could not be set up or failed.
    bool Run(const std::function<void()>& Tick, std::chrono::milliseconds Interval);
    bool Stopped() const;
    // The loops that ran (fewer than asked when a thread could not start).
    int Loops() const;

    int Devices() const override;
    int ImageBlocks() const override;
    TDeviceView View(int Index) const override;
    std::vector<TDeviceView> Results() const;

private:
    struct TShared;
    class TLoop;

    TFleetObserver& FObserver;
    std::unique_ptr<TFleet> FOne;  // one loop: that loop, on this thread
    std::unique_ptr<TShared> FShared;
    std::vector<std::unique_ptr<TLoop>> FLoops;
    int FRan = 0;  // loops whose threads started
};

}  // namespace KelvoUpload
