// SPDX-License-Identifier: GPL-3.0-or-later
// The program's modal error message box.
#pragma once

#include <functional>
#include <string>

namespace Dialogs {

// Shows a modal box captioned "Error" with the error icon, the text (bytes,
// shown as Latin-1) and one OK button, centred on the screen, and returns when
// the operator has dismissed it. Returns at once once the program is ending.
void ShowError(const std::string& text);

// Tests replace the box with an observer, which receives every text the
// program would show. An empty function puts the real box back.
using Observer = std::function<void(const std::string& text)>;
void SetObserver(Observer observer);

}  // namespace Dialogs
