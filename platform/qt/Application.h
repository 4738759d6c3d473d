// SPDX-License-Identifier: GPL-3.0-or-later
// The application object: event processing for the program's own loops, the
// wait for activity that keeps those loops from spinning, the ending flag and
// the top-level error box.
#pragma once

#include <QApplication>
#include <chrono>
#include <exception>
#include <functional>
#include <string>

class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);

    // An error that escapes an event handler is shown in the top-level error
    // box; the program then goes on with the next event.
    bool notify(QObject* receiver, QEvent* event) override;
};

namespace Application {

using Clock = std::chrono::steady_clock;

// Runs every pending event and returns as soon as none is left. Within half a
// millisecond of the last run of events it returns at once: the program's
// loops call it at every step, and what came in that time waits for the next.
void ProcessMessages();

// Sleeps in the event loop until an event arrives, the descriptor becomes
// readable (pass -1 for none) or the deadline passes, then runs what arrived.
void WaitForActivity(int fd, Clock::time_point deadline);

// Set once the program has been asked to end while a loop of its own was
// still running; message boxes then close by themselves.
bool Terminated();
void Terminate();
void ResetTerminated();  // for tests

// The program's title: its file name without directory, cut before the first
// full stop, every letter after the first in lower case.
std::string Title();
std::string TitleFromPath(const std::string& path);

// The text of the top-level error box: the message, with a full stop added
// when its last character comes after '.' in the character table.
std::string ErrorBoxText(const std::string& message);

// Shows the top-level error box (program title, stop icon, one OK).
void ShowException(const std::exception& error);

// The text an error would show in that box: the message of one of our
// exceptions, what() of any other.
std::string ExceptionText(const std::exception& error);

// Shows Message in the program's top-level error box, as ShowException
// shows an error's message.
void ShowErrorMessage(const std::string& message);

// Tests observe the top-level error box instead of seeing it; the observer gets
// the box's text. An empty function puts the real box back.
using ExceptionObserver = std::function<void(const std::string& text)>;
void SetExceptionObserver(ExceptionObserver observer);

}  // namespace Application
