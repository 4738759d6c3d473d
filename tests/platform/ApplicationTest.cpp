// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/qt/Application.h"
#include "platform/qt/Dialogs.h"
#include "platform/posix/SysUtils.h"

#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Checks the program title, the error box text, the catching of errors that leave an event
// handler, the waiting loop and the message boxes. Observers collect the texts that would be
// shown; they are set for the whole process, so the tests set them back to null. Timers supply the
// events while a wait or a modal box runs, which needs an existing QApplication.
TEST(ApplicationTitle, FollowsTheProgramFileName)
{
    // The title is the file name up to its first dot, with the first letter kept and the rest in
    // lower case: KELVO-LOADER.EXE gives Kelvo-loader, and Kelvo.Loader.bin gives Kelvo.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/kelvo-loader", "kelvo-loader"},
        {"/opt/KELVO-LOADER.EXE", "Kelvo-loader"},
        {"build/Kelvo.Loader.bin", "Kelvo"},
        {"plain", "plain"},
    };
    for (const auto& [path, title] : cases)
        EXPECT_EQ(Application::TitleFromPath(path), title) << path;
}

TEST(ApplicationErrorBox, AddsAFullStopAfterCharactersBeyondIt)
{
    // A stop is added when the last character has a higher code than the stop itself, 0x2E. The
    // slash is 0x2F and gets one, the closing bracket is 0x29 and does not. Empty text has no last
    // character and stays empty.
    EXPECT_EQ(Application::ErrorBoxText("'abc' is not a valid integer value"),
              "'abc' is not a valid integer value.");
    EXPECT_EQ(Application::ErrorBoxText("ends in a stop."), "ends in a stop.");
    EXPECT_EQ(Application::ErrorBoxText("ends in a bracket)"), "ends in a bracket)");
    EXPECT_EQ(Application::ErrorBoxText("ends in a slash/"), "ends in a slash/.");
    EXPECT_EQ(Application::ErrorBoxText(""), "");
}

// An object whose event handler fails.
class TFailingHandler : public QObject {
public:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User)
            throw EConvertError("'x' is not a valid integer value");
        return QObject::event(e);
    }
};

TEST(ApplicationErrorBox, CatchesErrorsThatLeaveAnEventHandler)
{
    std::vector<std::string> shown;
    Application::SetExceptionObserver([&](const std::string& text) { shown.push_back(text); });
    TFailingHandler handler;
    QEvent event(QEvent::User);
    // The exception has to be caught before sendEvent returns. The call then gives false, and the
    // text reaches the observer with the full stop added.
    EXPECT_FALSE(QApplication::sendEvent(&handler, &event));
    // The observer refers to the local vector, so it has to go before the test returns.
    Application::SetExceptionObserver(nullptr);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "'x' is not a valid integer value.");
}

// A loop that waits for a deadline sleeps: a handful of wake-ups, not a spin;
// a wait shorter than a millisecond or two (a settle time) as well.
TEST(ApplicationWait, SleepsUntilTheDeadline)
{
    for (const auto wait : {std::chrono::microseconds(100000), std::chrono::microseconds(1000)}) {
        const auto start = Application::Clock::now();
        const auto deadline = start + wait;
        int wakeups = 0;
        while (Application::Clock::now() < deadline) {
            // With -1 there is no descriptor to watch. A wait may end early, so the loop looks at
            // the clock again; a remaining time rounded down to zero would make it spin far past
            // 10 wake-ups.
            Application::WaitForActivity(-1, deadline);
            ++wakeups;
        }
        EXPECT_LT(Application::Clock::now() - start, 2s);
        EXPECT_LE(wakeups, 10) << wait.count() << " us";
    }
}

TEST(ApplicationWait, WakesWhenTheDescriptorBecomesReadable)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    QTimer::singleShot(20, [&] { ASSERT_EQ(write(pair[1], "x", 1), 1); });
    const auto start = Application::Clock::now();
    // Qt's timer that writes is itself an event; wait until the byte is there.
    while (Application::Clock::now() - start < 5s) {
        // This deadline lies beyond the 5 s limit of the loop, so a wait that slept through to it
        // would fail the check below.
        Application::WaitForActivity(pair[0], start + 10s);
        char c;
        // Must not block: the wake-up may have come from another event, with no byte there yet.
        if (recv(pair[0], &c, 1, MSG_DONTWAIT) == 1)
            break;
    }
    EXPECT_LT(Application::Clock::now() - start, 5s);
    close(pair[0]);
    close(pair[1]);
}

TEST(Dialogs, ObserverReceivesTheTextAndBoxesCloseOnceTheProgramEnds)
{
    std::vector<std::string> shown;
    Dialogs::SetObserver([&](const std::string& text) { shown.push_back(text); });
    Dialogs::ShowError("Time Out");
    Dialogs::SetObserver(nullptr);
    EXPECT_EQ(shown, std::vector<std::string>{"Time Out"});

    // A real box, dismissed by a key press.
    QTimer::singleShot(50, [] {
        // Runs inside the modal loop of the ShowError call below. The timer is armed before that
        // call, because the call does not return until the box is closed.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), "Error");
        EXPECT_EQ(box->text(), "Invalid ACK");
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        EXPECT_EQ(box->buttons().size(), 1);
        QTest::keyClick(box, Qt::Key_Escape);
    });
    Dialogs::ShowError("Invalid ACK");

    // Once the program is marked as ended, a box has to close without a key press. The mark is
    // reset afterwards, as it would close the boxes of later tests too.
    Application::Terminate();
    const auto start = Application::Clock::now();
    Dialogs::ShowError("closes by itself");
    EXPECT_LT(Application::Clock::now() - start, 1s);
    Application::ResetTerminated();
}

}  // namespace
