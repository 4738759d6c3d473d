// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-loader: starts the application, builds the one window, lists the
// packages of the working directory and runs until the window is closed.
#include "app/Unit1.h"
#include "platform/qt/Application.h"

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral(KELVO_APP_ID));  // the desktop entry's icon and name
    QCoreApplication::setApplicationVersion(QStringLiteral(KELVO_VERSION));
    TForm1 form;
    form.show();
    app.exec();
    return 0;
}
