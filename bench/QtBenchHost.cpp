// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/QtBenchHost.h"

#include "platform/qt/Application.h"
#include "upload/Protocol.h"

using namespace KelvoUpload;

// Records what an upload run reports and hands its event processing and waits to Application.
// Without a visible bar there is no pacer either, and SetProgress just stores the position. Errors
// gathers socket errors and endings other than Ok in the order they come.
TQtBenchHost::TQtBenchHost(bool VisibleBar)
{
    if (VisibleBar) {
        FBar = std::make_unique<QProgressBar>();
        // As the window's bar: no text, the window's width, 17 pixels high.
        FBar->setRange(0, Protocol::BlockLimit);
        FBar->setTextVisible(false);
        FBar->resize(329, 17);
        FBar->show();
        // The pacer gets a plain pointer to the bar; FPacer is declared after FBar, so it is
        // destroyed first.
        FPacer = std::make_unique<TProgressPacer>(FBar.get());
    }
}

TQtBenchHost::~TQtBenchHost() = default;

void TQtBenchHost::SetProgress(int Position)
{
    Progress = Position;
    if (FPacer)
        FPacer->Set(Position);
}

void TQtBenchHost::SocketError(int Code) { Errors.push_back("Error = " + std::to_string(Code)); }

void TQtBenchHost::RunEnding(TRunEnding Ending)
{
    if (Ending != TRunEnding::Ok)
        Errors.emplace_back(EndingName(Ending));
}

void TQtBenchHost::ProcessMessages() { Application::ProcessMessages(); }

void TQtBenchHost::WaitForActivity(int Fd, Clock::time_point Deadline)
{
    if (OnWait)
        OnWait(Fd);
    Application::WaitForActivity(Fd, Deadline);
}
