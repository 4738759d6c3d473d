// SPDX-License-Identifier: GPL-3.0-or-later
// What the upload sequence needs of its surroundings: the window implements it
// with Qt, headless programs and tests with plain poll().
#pragma once

#include <chrono>
#include <exception>
#include <string>

class TUploadHost {
public:
    virtual ~TUploadHost() = default;

    // The device address as dotted text; may raise Exception (a field that
    // holds pasted text that is no number).
    virtual std::string AddressText() = 0;
    // The password's bytes (Latin-1); only the first 64 are ever sent.
    virtual std::string PasswordText() = 0;

    virtual void SetProgress(int Position) = 0;
    virtual void SetUploadEnabled(bool Enabled) = 0;
    // The modal error box; returns when it has been dismissed.
    virtual void ShowError(const std::string& Text) = 0;
    // An error raised inside a run: by default the error box with its message.
    virtual void ShowException(const std::exception& Error);
    // The system sounds 0x30 (exclamation) and 0x40 (asterisk).
    virtual void MessageBeep(unsigned Type) = 0;

    // Runs the pending events and returns without waiting.
    virtual void ProcessMessages() = 0;
    // Sleeps until an event arrives, Fd becomes readable (-1: no descriptor)
    // or Deadline passes, then runs what arrived, Timer1 included.
    virtual void WaitForActivity(int Fd, std::chrono::steady_clock::time_point Deadline) = 0;
    // Timer1: when it fires, the host calls TUploadSequence::Timer1Timer().
    virtual void SetTimerEnabled(bool Enabled, std::chrono::milliseconds Interval) = 0;
};
