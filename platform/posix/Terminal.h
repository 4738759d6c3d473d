// SPDX-License-Identifier: GPL-3.0-or-later
// The controlling terminal, asked for a secret (a password, a passphrase):
// what is typed is not shown, and echo comes back however the reading ends.
#pragma once

#include <string>
#include <termios.h>

class TQuietTerminal {
public:
    // Opens the controlling terminal (/dev/tty) and turns its echo off.
    TQuietTerminal();
    // The same on a terminal already open, which stays open at the end (a
    // pseudo-terminal in the tests).
    explicit TQuietTerminal(int Fd);
    ~TQuietTerminal();
    TQuietTerminal(const TQuietTerminal&) = delete;
    TQuietTerminal& operator=(const TQuietTerminal&) = delete;

    // False when there is no terminal to ask on.
    bool Open() const { return FFd >= 0; }

    enum class TRead { Line, Ended, Interrupted };
    enum class TOnSignal { GoOn, Stop };
    // Writes Prompt, reads one line into Line without its line end ("\n" or
    // "\r\n"), and writes a line end, since the Enter typed is not shown.
    // Ended when the input ends (Ctrl+D) or cannot be read; Interrupted when
    // a signal comes during the read and OnSignal is Stop (with GoOn the read
    // goes on). Anything else than Line leaves Line empty, what was typed
    // wiped.
    TRead ReadLine(const std::string& Prompt, std::string& Line, TOnSignal OnSignal);

private:
    void EchoOff();

    int FFd = -1;
    bool FOwned = false;
    termios FOld{};
    bool FSaved = false;
};
