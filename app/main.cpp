// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-loader: starts the application, builds the one window, lists the
// packages of the working directory and runs until the window is closed.
#include "app/Unit1.h"
#include "platform/qt/Application.h"

#include <QIcon>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// While the application object connects to the display, Qt's messages are
// held back. When no display can be opened Qt gives up with a fatal error and
// an abort (a core dump, several lines about platform plugins); the loader
// says so in one line instead and exits with status 1.
QtMessageHandler heldHandler = nullptr;
struct THeldMessage {
    QtMsgType Type;
    const char* File;
    int Line;
    const char* Function;
    const char* Category;
    QString Text;
};
QList<THeldMessage>* heldMessages = nullptr;

std::string NoDisplayLine()
{
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::string where;
    if (x11 != nullptr && *x11 != '\0')
        where = std::string("DISPLAY=") + x11;
    if (wayland != nullptr && *wayland != '\0')
        where += (where.empty() ? "" : ", ") + std::string("WAYLAND_DISPLAY=") + wayland;
    if (where.empty())
        where = "neither DISPLAY nor WAYLAND_DISPLAY is set";
    return "kelvo-loader: no display could be opened (" + where +
           "); it is a desktop window: start it in a desktop session\n";
}

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s", NoDisplayLine().c_str());
        std::fflush(stderr);
        // Nothing else is left to run: the application object is half made.
        _exit(1);
    }
    heldMessages->append({type, context.file, context.line, context.function, context.category, text});
}

}  // namespace

int main(int argc, char** argv)
{
    QList<THeldMessage> held;
    heldMessages = &held;
    heldHandler = qInstallMessageHandler(HoldMessage);
    TApplication app(argc, argv);
    qInstallMessageHandler(heldHandler);
    for (const THeldMessage& message : held)
        qt_message_output(message.Type,
                          QMessageLogContext(message.File, message.Line, message.Function, message.Category),
                          message.Text);
    heldMessages = nullptr;
    // The window's icon lives in the form library's resources, which a
    // static library's link leaves out unless they are asked for.
    Q_INIT_RESOURCE(resources);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kelvo-loader.png")));  // message boxes too

    QGuiApplication::setDesktopFileName(QStringLiteral(KELVO_APP_ID));  // the desktop entry's icon and name
    QCoreApplication::setApplicationVersion(QStringLiteral(KELVO_VERSION));
    TForm1 form;
    form.show();
    app.exec();
    return 0;
}
