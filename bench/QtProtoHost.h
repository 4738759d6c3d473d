// SPDX-License-Identifier: GPL-3.0-or-later
// Variants of the Qt host's event processing, to weigh what a change to it
// would gain on the block phase (kelvo-bench --explore). Not the loader's
// code: the loader processes events as TQtBenchHost does.
//
//  KeepNotifier: one QSocketNotifier for the link, kept from the first reply
//    wait to the end of the run, instead of one made and destroyed at every
//    wait; each of those adds and removes a descriptor in the event loop,
//    and every such change wakes the loop once more.
//  Throttle: let events run before a step only when they last ran at least
//    MinInterval ago (the waits run them too).
#pragma once

#include "bench/QtBenchHost.h"

#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <memory>

class TQtProtoHost : public TQtBenchHost {
public:
    TQtProtoHost(bool KeepNotifier, bool Throttle,
                 std::chrono::microseconds MinInterval = std::chrono::milliseconds(1));

    void SetUploadEnabled(bool Enabled) override;
    void ProcessMessages() override;
    void WaitForActivity(int Fd, std::chrono::steady_clock::time_point Deadline) override;

private:
    void Processed();

    bool FKeepNotifier;
    bool FThrottle;
    std::chrono::microseconds FMinInterval;
    std::unique_ptr<QSocketNotifier> FNotifier;
    QTimer FWake;
    std::chrono::steady_clock::time_point FLastProcessed{};
};
