// SPDX-License-Identifier: GPL-3.0-or-later
// The password box: a line edit showing "*" for each character, holding at
// most the characters one password datagram carries, each one byte on the
// wire (Latin-1), however the text arrives: typed, pasted or committed by an
// input method. A key pressed with Alt, Ctrl or Meta held types nothing
// (Alt+U is no way to type "u"); the editing keys work as in any line edit.
#pragma once

#include <QLineEdit>

class TPasswordBox : public QLineEdit {
public:
    explicit TPasswordBox(QWidget* Parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
};
