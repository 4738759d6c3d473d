// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ListBox.h"

#include <QKeyEvent>

void TListBox::keyPressEvent(QKeyEvent* event)
{
    // With nothing selected, the first Down, Up or Home selects the first
    // entry. A list view marks its first entry as current, unselected, when
    // it gets the focus, and its own Down would move on from there to the
    // second entry (or nowhere, when there is only one).
    const int key = event->key();
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    const bool firstMove = key == Qt::Key_Down || key == Qt::Key_Up || key == Qt::Key_Home;
    if (plain && firstMove && count() > 0 && selectedItems().isEmpty()) {
        setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
        scrollToItem(item(0));
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}
