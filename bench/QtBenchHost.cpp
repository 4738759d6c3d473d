// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/QtBenchHost.h"

#include "platform/qt/Application.h"
#include "upload/Protocol.h"
#include "upload/UploadSequence.h"
#include "upload/UploadWiring.h"

TQtBenchHost::TQtBenchHost(bool VisibleBar)
{
    // As the window's Timer1: precise (a coarse timer may end the 7000 ms
    // early), repeating, stopped.
    Timer1.setTimerType(Qt::PreciseTimer);
    Timer1.setSingleShot(false);
    Timer1.setInterval(static_cast<int>(Protocol::PasswordWait.count()));
    Timer1.stop();
    QObject::connect(&Timer1, &QTimer::timeout, [this] {
        if (FOnTimer)
            FOnTimer();
    });
    if (VisibleBar) {
        FBar = std::make_unique<QProgressBar>();
        // As the window's bar: no text, the window's width, 17 pixels high.
        FBar->setRange(0, Protocol::BlockLimit);
        FBar->setTextVisible(false);
        FBar->resize(329, 17);
        FBar->show();
        FPacer = std::make_unique<TProgressPacer>(FBar.get());
    }
}

TQtBenchHost::~TQtBenchHost() = default;

void TQtBenchHost::Attach(TUploadSequence& Sequence, TUdpSocket& Link) { WireUpload(Sequence, Link, FOnTimer); }

void TQtBenchHost::SetProgress(int Position)
{
    Progress = Position;
    if (FPacer)
        FPacer->Set(Position);
}

void TQtBenchHost::ShowError(const std::string& Text)
{
    Errors.push_back(Text);
    if (OnShowError)
        OnShowError(Text);
}

void TQtBenchHost::ProcessMessages() { Application::ProcessMessages(); }

void TQtBenchHost::WaitForActivity(int Fd, std::chrono::steady_clock::time_point Deadline)
{
    Application::WaitForActivity(Fd, Deadline);
}

void TQtBenchHost::SetTimerEnabled(bool Enabled, std::chrono::milliseconds Interval)
{
    Timer1.setInterval(static_cast<int>(Interval.count()));
    if (Enabled)
        Timer1.start();
    else
        Timer1.stop();
    if (OnTimerSwitched)
        OnTimerSwitched(Enabled);
}
