// SPDX-License-Identifier: GPL-3.0-or-later
// Paces a progress bar. QProgressBar repaints at once whenever its value
// moves, which during an upload would be at every block; the pacer shows a
// new value at most once a frame, and at once on Show().
#pragma once

#include <QProgressBar>
#include <QTimer>
#include <chrono>

class TProgressPacer {
public:
    static constexpr std::chrono::milliseconds Frame{16};

    explicit TProgressPacer(QProgressBar* Bar);

    // The bar's new value: shown now when a frame has passed since the last
    // one shown (or for 0, the start of a run), else at the end of the frame.
    void Set(int Position);
    // Shows the latest value now.
    void Show();

private:
    QProgressBar* FBar;
    QTimer FFrame;
    int FValue = 0;
    std::chrono::steady_clock::time_point FShown{};
};
