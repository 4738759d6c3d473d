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
// says so in one line instead and exits with status 1. The line names the
// cause: a display named for which Qt's platform plugin is missing, or no
// display that could be opened.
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

std::string Variable(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string DisplaysNamed()
{
    const std::string x11 = Variable("DISPLAY");
    const std::string wayland = Variable("WAYLAND_DISPLAY");
    std::string where;
    if (!x11.empty())
        where = "DISPLAY=" + x11;
    if (!wayland.empty())
        where += (where.empty() ? "" : ", ") + std::string("WAYLAND_DISPLAY=") + wayland;
    return where;
}

std::string NoDisplayLine()
{
    std::string where = DisplaysNamed();
    if (where.empty())
        where = "neither DISPLAY nor WAYLAND_DISPLAY is set";
    return "kelvo-loader: no display could be opened (" + where +
           "); it is a desktop window: start it in a desktop session\n";
}

// The platform plugin Qt was asked for and does not have, from its warning
// "Could not find the Qt platform plugin "NAME" in ...": empty when it found
// every plugin it tried.
std::string MissingPlugin()
{
    static const QString Lead = QStringLiteral("Could not find the Qt platform plugin \"");
    for (const THeldMessage& message : *heldMessages) {
        if (!message.Text.startsWith(Lead))
            continue;
        const qsizetype end = message.Text.indexOf(QLatin1Char('"'), Lead.size());
        if (end > Lead.size())
            return message.Text.mid(Lead.size(), end - Lead.size()).toStdString();
    }
    return {};
}

// One line for a display that is named while the plugin that reaches it is
// missing; empty when that is not why nothing could be opened.
std::string MissingPluginLine()
{
    const std::string plugin = MissingPlugin();
    if (plugin.empty())
        return {};
    if (plugin.find("wayland") != std::string::npos) {
        if (Variable("WAYLAND_DISPLAY").empty())
            return {};
        return "kelvo-loader: WAYLAND_DISPLAY=" + Variable("WAYLAND_DISPLAY") +
               " names a Wayland display, but Qt's Wayland platform plugin is not installed: install the "
               "package qt6-wayland, or start the loader with QT_QPA_PLATFORM=xcb to use X11\n";
    }
    if (plugin == "xcb" && Variable("DISPLAY").empty())
        return {};
    std::string where = DisplaysNamed();
    return "kelvo-loader: Qt's platform plugin \"" + plugin + "\" is not installed" +
           (where.empty() ? "" : " (" + where + ")") + "; check QT_QPA_PLATFORM\n";
}

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        std::string line = MissingPluginLine();
        if (line.empty())
            line = NoDisplayLine();
        std::fprintf(stderr, "%s", line.c_str());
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
