// SPDX-License-Identifier: GPL-3.0-or-later
// The package list: a single-selection list box that keys select in as an
// operator expects of one, and whose entries show whole as their tool tips.
#pragma once

#include <QListWidget>

class TListBox : public QListWidget {
public:
    using QListWidget::QListWidget;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
};
