// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ProgressBar.h"

#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <algorithm>

TProgressBar::TProgressBar(QWidget* Parent) : QProgressBar(Parent)
{
    // A progress bar repaints only when a change moves its fill by a chunk;
    // the step from nothing to a sliver (and back) must show at once.
    connect(this, &QProgressBar::valueChanged, this, [this](int value) {
        if ((value > minimum()) != FFilledShown)
            update();
    });
}

int TProgressBar::DrawnProgress(const QStyleOptionProgressBar& Option) const
{
    const qint64 range = qint64(Option.maximum) - Option.minimum;
    if (Option.progress <= Option.minimum || range <= 0)
        return Option.progress;
    const int width = style()->subElementRect(QStyle::SE_ProgressBarContents, &Option, this).width();
    if (width <= 0)
        return Option.progress;
    const qint64 least = Option.minimum + (qint64(MinimumFill) * range + width - 1) / width;
    return static_cast<int>(std::clamp<qint64>(least, Option.progress, Option.maximum));
}

void TProgressBar::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    option.progress = DrawnProgress(option);
    FFilledShown = option.progress > option.minimum;
    painter.drawControl(QStyle::CE_ProgressBar, option);
}
