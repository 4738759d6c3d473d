// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-pkg/Passphrase.h"

#include "platform/posix/SysUtils.h"
#include "tools/text/PkgText.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <termios.h>
#include <unistd.h>

namespace KelvoPkg {

namespace {

// The terminal, with echo off until it goes.
class TQuietTerminal {
public:
    TQuietTerminal() : FFd(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY))
    {
        if (FFd >= 0 && tcgetattr(FFd, &FOld) == 0) {
            FSaved = true;
            termios quiet = FOld;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
            quiet.c_lflag |= ICANON;
            tcsetattr(FFd, TCSAFLUSH, &quiet);
        }
    }
    ~TQuietTerminal()
    {
        if (FSaved)
            tcsetattr(FFd, TCSAFLUSH, &FOld);
        if (FFd >= 0)
            close(FFd);
    }
    TQuietTerminal(const TQuietTerminal&) = delete;
    TQuietTerminal& operator=(const TQuietTerminal&) = delete;

    bool Open() const { return FFd >= 0; }

    void Write(const std::string& Text)
    {
        std::size_t done = 0;
        while (done < Text.size()) {
            const ssize_t n = write(FFd, Text.data() + done, Text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

    std::string Ask(const std::string& Prompt)
    {
        Write(Prompt);
        std::string line;
        char c = 0;
        for (;;) {
            const ssize_t n = read(FFd, &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                sodium_memzero(line.data(), line.size());
                Write("\n");
                throw Exception("no passphrase: the input ended");
            }
            if (c == '\n')
                break;
            line += c;
        }
        Write("\n");
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return line;
    }

private:
    int FFd;
    termios FOld{};
    bool FSaved = false;
};

std::string FromFile(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    if (!in)
        throw Exception("cannot read the passphrase file " + Quoted(Path) + ": " + std::strerror(errno));
    std::string line;
    if (!std::getline(in, line))
        throw Exception("the passphrase file " + Quoted(Path) + " holds no line");
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

}  // namespace

std::string TakePassphrase(const std::optional<std::string>& File, bool Confirm)
{
    if (File)
        return FromFile(*File);
    TQuietTerminal terminal;
    if (!terminal.Open())
        throw Exception("no terminal to ask for the passphrase on: give --passphrase-file FILE"
                        " (or, for keygen, -W for a key without one)");
    std::string passphrase = terminal.Ask(Confirm ? "Passphrase for the new secret key: " : "Passphrase: ");
    if (Confirm) {
        std::string again = terminal.Ask("The same passphrase again: ");
        const bool same = again == passphrase;
        sodium_memzero(again.data(), again.size());
        if (!same) {
            sodium_memzero(passphrase.data(), passphrase.size());
            throw Exception("the two passphrases differ; nothing was written");
        }
    }
    return passphrase;
}

}  // namespace KelvoPkg
