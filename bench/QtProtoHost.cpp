// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/QtProtoHost.h"

#include "platform/qt/Application.h"

#include <QCoreApplication>
#include <algorithm>

using Clock = std::chrono::steady_clock;

// Replaces the base host's event processing with two variants that are switched on separately.
// Waits and ProcessMessages both stamp FLastProcessed, and with Throttle, ProcessMessages returns
// early until FMinInterval has passed since that stamp. With KeepNotifier, a wait sleeps in the
// event loop until the notifier, FWake or another event wakes it.
TQtProtoHost::TQtProtoHost(bool KeepNotifier, bool Throttle, std::chrono::microseconds MinInterval)
    : FKeepNotifier(KeepNotifier), FThrottle(Throttle), FMinInterval(MinInterval)
{
    FWake.setSingleShot(true);
    FWake.setTimerType(Qt::PreciseTimer);
}

void TQtProtoHost::SetUploadEnabled(bool Enabled)
{
    // The run has ended and closed its link: no notifier may outlive the
    // descriptor (a closed one would keep the event loop awake).
    if (Enabled)
        FNotifier.reset();
    TQtBenchHost::SetUploadEnabled(Enabled);
}

void TQtProtoHost::Processed() { FLastProcessed = Clock::now(); }

void TQtProtoHost::ProcessMessages()
{
    if (FThrottle && Clock::now() - FLastProcessed < FMinInterval)
        return;
    Application::ProcessMessages();
    Processed();
}

void TQtProtoHost::WaitForActivity(int Fd, Clock::time_point Deadline)
{
    if (!FKeepNotifier) {
        Application::WaitForActivity(Fd, Deadline);
        Processed();
        return;
    }
    // Rounded up, so 0.3 ms left becomes a 1 ms sleep; rounded down it would be 0 and the wait
    // would not sleep at all.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now());
    if (left.count() <= 0) {
        Application::ProcessMessages();
        Processed();
        return;
    }
    // Without a descriptor to wait on, data on the link must not wake the loop.
    if (Fd < 0) {
        if (FNotifier)
            FNotifier->setEnabled(false);
    } else if (!FNotifier || FNotifier->socket() != Fd) {
        FNotifier = std::make_unique<QSocketNotifier>(Fd, QSocketNotifier::Read);
    } else if (!FNotifier->isEnabled()) {
        FNotifier->setEnabled(true);
    }
    // Ends the sleep below when nothing else does; the cap of 86,400,000 ms keeps the count within
    // an int.
    FWake.start(static_cast<int>(std::min<long long>(left.count(), 24LL * 3600 * 1000)));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    FWake.stop();
    Processed();
}
