// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/qt/CaptionFit.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

#include <algorithm>

namespace Dialogs {
namespace {

// Qt's own title bar on Wayland draws the caption in the program's font at
// this size.
constexpr int CaptionPixelSize = 14;

// What a title bar keeps on each side of its centred caption: on one side
// the frame's edge and three buttons of up to 24 pixels with the space
// between them, and as much on the other, where the window's icon is.
constexpr int FrameButtonsRoom = 96;

int CaptionWidth(const QString& caption)
{
    QFont drawn = QApplication::font();
    drawn.setPixelSize(CaptionPixelSize);
    const int onWayland = QFontMetrics(drawn).horizontalAdvance(caption);
    const int titleBarFont =
        QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(caption);
    return std::max(onWayland, titleBarFont);
}

}  // namespace

void FitCaption(QMessageBox& box)
{
    // The box takes its width from its layout's: an empty row across the
    // whole grid holding a spacer of the width needed, less the layout's
    // margins, widens it and shows nothing.
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr)
        return;
    const QMargins margins = grid->contentsMargins();
    const int width =
        CaptionWidth(box.windowTitle()) + 2 * FrameButtonsRoom - margins.left() - margins.right();
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

}  // namespace Dialogs
