// SPDX-License-Identifier: GPL-3.0-or-later
// A host for the upload sequence without a window: it sleeps in poll(), keeps
// Timer1 as a deadline, and records what a run showed. Headless uploaders,
// benchmarks and tests drive the engine through it.
#pragma once

#include "platform/posix/Sockets.h"
#include "upload/UploadHost.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class TUploadSequence;

class TPollHost : public TUploadHost {
public:
    using Clock = std::chrono::steady_clock;

    // How the sounds appear among Messages.
    static constexpr const char* ExclamationMark = "<exclamation>";
    static constexpr const char* AsteriskMark = "<asterisk>";

    std::string Address;   // what AddressText gives
    std::string Password;  // what PasswordText gives
    // A descriptor that also ends every sleep when it becomes readable (-1:
    // none), e.g. the read end of a pipe that a signal handler writes to, so
    // that OnProcessMessages can end the run at once.
    int WakeFd = -1;

    // Everything a run showed, in order: the error texts, and the sounds as
    // ExclamationMark and AsteriskMark.
    std::vector<std::string> Messages;
    int Progress = 0;
    bool UploadEnabled = true;

    // Called as things happen, after they are recorded (for instance to print
    // them).
    std::function<void(const std::string& Text)> OnShowError;
    std::function<void(int Position)> OnProgress;
    // Timer1 fired; Attach points it at the sequence's Timer1Timer.
    std::function<void()> OnTimer;
    // Runs at every event processing, as the host's own pending work.
    std::function<void()> OnProcessMessages;

    // Routes the link's notifications and Timer1 to the sequence.
    void Attach(TUploadSequence& Sequence, TUdpSocket& Link);

    // The error texts among Messages, without the sounds.
    std::vector<std::string> Errors() const;
    void ClearRecord();
    bool TimerEnabled() const { return FTimerEnabled; }

    std::string AddressText() override { return Address; }
    std::string PasswordText() override { return Password; }
    void SetProgress(int Position) override;
    void SetUploadEnabled(bool Enabled) override { UploadEnabled = Enabled; }
    void ShowError(const std::string& Text) override;
    void MessageBeep(unsigned Type) override;
    void ProcessMessages() override;
    void WaitForActivity(int Fd, Clock::time_point Deadline) override;
    void SetTimerEnabled(bool Enabled, std::chrono::milliseconds Interval) override;

private:
    void FireTimerIfDue();

    bool FTimerEnabled = false;
    std::chrono::milliseconds FTimerInterval{0};
    Clock::time_point FTimerDue{};
};
