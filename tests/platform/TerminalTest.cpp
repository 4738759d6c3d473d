// SPDX-License-Identifier: GPL-3.0-or-later
// A secret typed on a terminal: on a pseudo-terminal whose other side plays
// the person at the keyboard and the screen.
#include "platform/posix/Terminal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// Both sides of a pseudo-terminal: Screen is what the person sees and types
// into, Tty what the program reads.
struct TPseudoTerminal {
    TPseudoTerminal()
    {
        Screen = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (Screen >= 0 && grantpt(Screen) == 0 && unlockpt(Screen) == 0)
            Tty = open(ptsname(Screen), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~TPseudoTerminal()
    {
        if (Tty >= 0)
            close(Tty);
        if (Screen >= 0)
            close(Screen);
    }
    void Type(const std::string& Keys) const { ASSERT_EQ(write(Screen, Keys.data(), Keys.size()), static_cast<ssize_t>(Keys.size())); }
    // What the screen got so far.
    std::string Shown() const
    {
        std::string shown;
        char buffer[256];
        pollfd ready{Screen, POLLIN, 0};
        while (poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
            const ssize_t n = read(Screen, buffer, sizeof buffer);
            if (n <= 0)
                break;
            shown.append(buffer, static_cast<std::size_t>(n));
        }
        return shown;
    }
    bool Echoes() const
    {
        termios mode{};
        return tcgetattr(Tty, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
    }
    int Screen = -1;
    int Tty = -1;
};

using TRead = TQuietTerminal::TRead;
using TOnSignal = TQuietTerminal::TOnSignal;

TEST(QuietTerminal, ReadsALineWithoutShowingIt)
{
    const struct {
        std::string Keys;
        TRead Read;
        std::string Line;
    } cases[] = {
        {"s3cret pass\n", TRead::Line, "s3cret pass"},
        {"crlf\r\n", TRead::Line, "crlf"},   // a terminal sending CR LF
        {"\n", TRead::Line, ""},             // an empty line is a line
        {"first\nsecond\n", TRead::Line, "first"},
        {"\x04", TRead::Ended, ""},          // Ctrl+D alone: no line
        {"half\x04\x04", TRead::Ended, ""}, // Ctrl+D twice after text: no line either
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        TPseudoTerminal pty;
        ASSERT_GE(pty.Tty, 0);
        ASSERT_TRUE(pty.Echoes());
        std::string line = "old";
        {
            TQuietTerminal terminal(pty.Tty);
            ASSERT_TRUE(terminal.Open());
            EXPECT_FALSE(pty.Echoes());
            pty.Type(c.Keys);
            EXPECT_EQ(terminal.ReadLine("Secret: ", line, TOnSignal::GoOn), c.Read);
        }
        EXPECT_EQ(line, c.Line);
        const std::string shown = pty.Shown();
        EXPECT_EQ(shown, "Secret: \r\n") << "the prompt and a line end, never what was typed";
        EXPECT_TRUE(pty.Echoes()) << "echo is back";
    }
}

TEST(QuietTerminal, AHungUpTerminalGivesNoLine)
{
    TPseudoTerminal pty;
    ASSERT_GE(pty.Tty, 0);
    TQuietTerminal terminal(pty.Tty);
    pty.Type("partial");
    close(pty.Screen);  // the terminal goes away before Enter
    pty.Screen = -1;
    std::string line;
    EXPECT_EQ(terminal.ReadLine("Secret: ", line, TOnSignal::GoOn), TRead::Ended);
    EXPECT_EQ(line, "") << "half a secret is never taken for one";
}

// A signal handler without SA_RESTART, so the read is interrupted.
volatile sig_atomic_t Signals = 0;
void CountSignal(int) { Signals = Signals + 1; }

// The thread's state letter in /proc: 'S' while it sleeps (in the read).
char StateOf(pid_t Thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(Thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

// A signal during the read: the upload's prompt stops (Ctrl+C must end the
// tool), the passphrase's prompt goes on until the line comes.
TEST(QuietTerminal, ASignalStopsTheReadOnlyWhenAsked)
{
    struct sigaction action {}, old {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    for (const TOnSignal onSignal : {TOnSignal::Stop, TOnSignal::GoOn}) {
        TPseudoTerminal pty;
        ASSERT_GE(pty.Tty, 0);
        const pthread_t reader = pthread_self();
        const pid_t readerId = static_cast<pid_t>(syscall(SYS_gettid));
        Signals = 0;
        // The person: once the prompt is shown and the reader sleeps in its
        // read, a signal comes; then the line is typed.
        std::thread person([&] {
            std::string shown;
            while (shown.find("Secret: ") == std::string::npos) {
                pollfd ready{pty.Screen, POLLIN, 0};
                poll(&ready, 1, -1);
                shown += pty.Shown();
            }
            while (StateOf(readerId) != 'S')
                std::this_thread::yield();
            pthread_kill(reader, SIGUSR1);
            while (Signals == 0)
                std::this_thread::yield();
            pty.Type("typed\n");
        });
        std::string line;
        TRead read;
        {
            TQuietTerminal terminal(pty.Tty);
            read = terminal.ReadLine("Secret: ", line, onSignal);
        }
        person.join();
        EXPECT_EQ(Signals, 1);
        if (onSignal == TOnSignal::Stop) {
            EXPECT_EQ(read, TRead::Interrupted);
            EXPECT_EQ(line, "");
        } else {
            EXPECT_EQ(read, TRead::Line);
            EXPECT_EQ(line, "typed");
        }
        EXPECT_TRUE(pty.Echoes());
    }
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
