// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/posix/Terminal.h"

#include "platform/posix/Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace {

// Room for any line typed at a prompt, reserved at once so that the line is
// never moved (and a copy of the secret left behind) while it grows.
constexpr std::size_t LineRoom = 1024;

void Wipe(std::string& Text)
{
    // explicit_bzero is not optimised away, as a plain memset could be. It must come before
    // clear(), after which size() is 0 and nothing would be overwritten.
    explicit_bzero(Text.data(), Text.size());
    Text.clear();
}

}  // namespace

TQuietTerminal::TQuietTerminal() : FFd(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)), FOwned(true)
{
    EchoOff();
}

TQuietTerminal::TQuietTerminal(int Fd) : FFd(Fd)
{
    EchoOff();
}

void TQuietTerminal::EchoOff()
{
    if (FFd < 0 || tcgetattr(FFd, &FOld) != 0)
        return;
    // Set only once FOld holds the terminal's real settings; without it the destructor restores
    // nothing.
    FSaved = true;
    termios quiet = FOld;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    // TCSAFLUSH also discards input not yet read, so keys struck while echo was still on do not
    // enter the answer.
    tcsetattr(FFd, TCSAFLUSH, &quiet);
}

TQuietTerminal::~TQuietTerminal()
{
    if (FSaved)
        tcsetattr(FFd, TCSAFLUSH, &FOld);
    if (FOwned && FFd >= 0)
        close(FFd);
}

TQuietTerminal::TRead TQuietTerminal::ReadLine(const std::string& Prompt, std::string& Line, TOnSignal OnSignal)
{
    Wipe(Line);
    if (FFd < 0)
        return TRead::Ended;
    WriteFull(FFd, Prompt.data(), Prompt.size());
    Line.reserve(LineRoom);
    TRead ending = TRead::Line;
    for (char c = 0;;) {
        // One byte per read, so that nothing past the line end is taken from the terminal.
        const ssize_t n = ::read(FFd, &c, 1);
        if (n < 0 && errno == EINTR && OnSignal == TOnSignal::GoOn)
            continue;
        // A read of 0 bytes is Ended even after some characters: "abc" followed by the end of
        // input is wiped, not returned.
        if (n != 1)
            ending = n < 0 && errno == EINTR ? TRead::Interrupted : TRead::Ended;
        if (n != 1 || c == '\n')
            break;
        Line += c;
    }
    WriteFull(FFd, "\n", 1);
    if (ending != TRead::Line)
        Wipe(Line);
    else if (!Line.empty() && Line.back() == '\r')
        Line.pop_back();
    return ending;
}
