// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ProgressPacer.h"

TProgressPacer::TProgressPacer(QProgressBar* Bar) : FBar(Bar)
{
    FFrame.setSingleShot(true);
    QObject::connect(&FFrame, &QTimer::timeout, [this] { Show(); });
}

void TProgressPacer::Set(int Position)
{
    FValue = Position;
    const auto since = std::chrono::steady_clock::now() - FShown;
    // While the frame timer runs, a newer value only replaces FValue; 5.3 ms after a showing, the
    // wait of 10.7 ms is rounded up to 11.
    if (Position == 0 || since >= Frame)
        Show();
    else if (!FFrame.isActive())
        FFrame.start(std::chrono::ceil<std::chrono::milliseconds>(Frame - since));
}

void TProgressPacer::Show()
{
    // Drops a pending timeout, which would otherwise cut the new frame short.
    FFrame.stop();
    FBar->setValue(FValue);
    FShown = std::chrono::steady_clock::now();
}
