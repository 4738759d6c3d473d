// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/qt/Application.h"

#include "platform/posix/SysUtils.h"
#include "platform/qt/CaptionFit.h"

#include <QAbstractEventDispatcher>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <optional>
#include <poll.h>
#include <time.h>

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QString::fromStdString(Application::Title()));
    setQuitOnLastWindowClosed(false);  // the main window decides when the program ends
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        Application::ShowException(error);
    }
    return false;
}

namespace Application {
namespace {
bool terminated = false;
ExceptionObserver exceptionObserver;
}  // namespace

void SetExceptionObserver(ExceptionObserver observer) { exceptionObserver = std::move(observer); }

namespace {
// The program's own loops ask for events at every step, which during an
// upload means every few microseconds. Events that ran less than this long
// ago leave nothing for a person to notice, so such a call returns at once;
// one asking a little later runs what has come since.
constexpr auto EventGap = std::chrono::microseconds(500);
Clock::time_point lastEvents{};
}  // namespace

void ProcessMessages()
{
    const auto now = Clock::now();
    if (now - lastEvents < EventGap)
        return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    lastEvents = Clock::now();
}

namespace {
// A wait shorter than this (the settle time after a reply) sleeps in the
// kernel, to the microsecond, and leaves the events for the pass after it:
// events that wait that long leave nothing for a person to notice, and the
// event loop's wait would cost more than the wait itself and round it up to
// whole milliseconds.
constexpr auto ShortWait = std::chrono::milliseconds(2);

void SleepBriefly(int fd, Clock::duration left)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd watched{fd, POLLIN, 0};
    ppoll(fd >= 0 ? &watched : nullptr, fd >= 0 ? 1 : 0, &timeout, nullptr);
}
}  // namespace

void WaitForActivity(int fd, Clock::time_point deadline)
{
    const auto exact = deadline - Clock::now();
    if (exact > Clock::duration::zero() && exact < ShortWait) {
        SleepBriefly(fd, exact);
        return;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(exact);
    if (left.count() <= 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        lastEvents = Clock::now();
        return;
    }
    // The notifier and the timer only wake the event loop; the caller looks
    // at the socket and the clock itself.
    std::optional<QSocketNotifier> readable;
    if (fd >= 0)
        readable.emplace(fd, QSocketNotifier::Read);
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(static_cast<int>(std::min<long long>(left.count(), 24LL * 3600 * 1000)));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    lastEvents = Clock::now();
}

bool Terminated() { return terminated; }
void Terminate() { terminated = true; }
void ResetTerminated() { terminated = false; }

std::string TitleFromPath(const std::string& path)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    name = name.substr(0, name.find('.'));
    for (std::size_t i = 1; i < name.size(); ++i)
        name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    return name;
}

std::string Title()
{
    const QString path = QCoreApplication::instance()
                             ? QCoreApplication::applicationFilePath()
                             : QString();
    return TitleFromPath(path.toStdString());
}

std::string ErrorBoxText(const std::string& message)
{
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        return message + ".";
    return message;
}

std::string ExceptionText(const std::exception& error)
{
    const auto* own = dynamic_cast<const Exception*>(&error);
    return own ? own->Message() : std::string(error.what());
}

void ShowException(const std::exception& error) { ShowErrorMessage(ExceptionText(error)); }

void ShowErrorMessage(const std::string& message)
{
    const std::string text = ErrorBoxText(message);
    if (exceptionObserver) {
        exceptionObserver(text);
        return;
    }
    if (Terminated())
        return;
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(Title()),
                    QString::fromLatin1(text), QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    Dialogs::FitCaption(box);
    box.exec();
}

}  // namespace Application
