// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ListBox.h"

#include <QKeyEvent>
#include <QTextDocument>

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

namespace {

// A tool tip that looks like markup is drawn as rich text by Qt: an entry
// holding "<b>x</b> &amp; y" would show "x & y" in bold. Such a text is
// handed over escaped, in one paragraph that does not wrap, so that the tip
// shows the entry exactly as the list does.
QString PlainToolTip(const QString& Text)
{
    return Qt::mightBeRichText(Text) ? Qt::convertFromPlainText(Text, Qt::WhiteSpaceNoWrap) : Text;
}

}  // namespace

void TListBox::rowsInserted(const QModelIndex& parent, int start, int end)
{
    // The list has no horizontal scrolling, so an entry wider than the list
    // is cut at its edge: its tool tip shows it whole.
    for (int row = start; row <= end; ++row)
        if (QListWidgetItem* entry = item(row))
            entry->setToolTip(PlainToolTip(entry->text()));
    QListWidget::rowsInserted(parent, start, end);
}
