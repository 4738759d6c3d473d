// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/qt/Dialogs.h"

#include "platform/qt/Application.h"
#include "platform/qt/CaptionFit.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

namespace Dialogs {
namespace {
// Returns a reference so that SetObserver can replace the stored function; the static is built on
// first use.
Observer& CurrentObserver()
{
    static Observer observer;
    return observer;
}
}  // namespace

void SetObserver(Observer observer) { CurrentObserver() = std::move(observer); }

void ShowError(const std::string& text)
{
    // Asked before Terminated(), so an observer receives the text even while the program is
    // ending.
    if (CurrentObserver()) {
        CurrentObserver()(text);
        return;
    }
    if (Application::Terminated())
        return;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), QString::fromLatin1(text),
                    QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    FitCaption(box);
    // Settles the box's size, with the spacer FitCaption added, before rect() is used below to
    // centre it.
    box.adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        box.move(screen->availableGeometry().center() - box.rect().center());
    box.exec();
}

}  // namespace Dialogs
