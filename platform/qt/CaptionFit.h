// SPDX-License-Identifier: GPL-3.0-or-later
// A message box wide enough for its caption where the program draws its own
// title bar (Qt does on Wayland): the caption is centred in the bar, and
// what does not fit between the frame's icon and buttons is cut off.
#pragma once

class QMessageBox;

namespace Dialogs {

// Widens the box, where it is narrower, to the width its caption needs in
// such a title bar. Its texts, icon and buttons stay as they are. Call it
// once the box is set up, just before it is shown.
void FitCaption(QMessageBox& box);

}  // namespace Dialogs
