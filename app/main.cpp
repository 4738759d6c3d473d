// kelvo-loader: starts the application, builds the one window, lists the
// packages of the working directory and runs until the window is closed.
#include "app/Unit1.h"
#include "platform/Application.h"

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("kelvo-loader"));  // the desktop entry's icon and name
    TForm1 form;
    form.show();
    app.exec();
    return 0;
}
