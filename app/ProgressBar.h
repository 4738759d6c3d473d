// SPDX-License-Identifier: GPL-3.0-or-later
// The upload's progress bar: a count of at least 1 always shows some fill.
#pragma once

#include <QProgressBar>

class QStyleOptionProgressBar;

class TProgressBar : public QProgressBar {
public:
    // The narrowest fill drawn for a count above the minimum, in pixels of
    // the bar's contents as the style lays them out; the style's border and
    // rounding take a few of them.
    static constexpr int MinimumFill = 10;

    explicit TProgressBar(QWidget* Parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The count the bar is drawn with: the real one, raised for a small
    // count to the least that fills MinimumFill pixels.
    int DrawnProgress(const QStyleOptionProgressBar& Option) const;

    bool FFilledShown = false;  // the last painting showed any fill
};
