// SPDX-License-Identifier: GPL-3.0-or-later
// A host for the upload sequence that runs it the way the main window does:
// events are processed by Qt's event loop (Application::ProcessMessages and
// Application::WaitForActivity) and Timer1 is a QTimer set up as the window
// sets up its own. What a run shows is recorded rather than shown, and a
// QProgressBar can stand in for the window's bar to include its repainting.
#pragma once

#include "app/ProgressPacer.h"
#include "platform/posix/Sockets.h"
#include "upload/UploadHost.h"

#include <QProgressBar>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TUploadSequence;

class TQtBenchHost : public TUploadHost {
public:
    // With a visible bar, the progress moves it through the window's pacer,
    // as in the window.
    explicit TQtBenchHost(bool VisibleBar = false);
    ~TQtBenchHost() override;

    std::string Address;
    std::string Password;
    std::vector<std::string> Errors;
    int Progress = 0;

    // Called on the uploading thread when Timer1 is switched, and when an
    // error box would appear; the CPU-share measure takes its readings here.
    std::function<void(bool Enabled)> OnTimerSwitched;
    std::function<void(const std::string& Text)> OnShowError;

    // Routes the link's notifications and Timer1 to the sequence.
    void Attach(TUploadSequence& Sequence, TUdpSocket& Link);

    std::string AddressText() override { return Address; }
    std::string PasswordText() override { return Password; }
    void SetProgress(int Position) override;
    void SetUploadEnabled(bool) override {}
    void ShowError(const std::string& Text) override;
    void MessageBeep(unsigned) override {}
    void ProcessMessages() override;
    void WaitForActivity(int Fd, std::chrono::steady_clock::time_point Deadline) override;
    void SetTimerEnabled(bool Enabled, std::chrono::milliseconds Interval) override;

private:
    QTimer Timer1;
    std::unique_ptr<QProgressBar> FBar;
    std::unique_ptr<TProgressPacer> FPacer;
    std::function<void()> FOnTimer;
};
