// SPDX-License-Identifier: GPL-3.0-or-later
// A host for the upload sequence that runs it the way the main window does:
// events are processed by Qt's event loop (Application::ProcessMessages and
// Application::WaitForActivity). What a run tells is recorded rather than
// shown, and a QProgressBar can stand in for the window's bar to include its
// repainting.
#pragma once

#include "app/ProgressPacer.h"
#include "upload/UploadHost.h"

#include <QProgressBar>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TQtBenchHost : public KelvoUpload::TUploadHost {
public:
    // With a visible bar, the progress moves it through the window's pacer,
    // as in the window.
    explicit TQtBenchHost(bool VisibleBar = false);
    ~TQtBenchHost() override;

    std::vector<std::string> Errors;  // "Error = N" and the endings' names
    int Progress = 0;

    // Called on the uploading thread before each sleep, with the descriptor
    // it waits on (-1 during the password wait); the CPU-share measure takes
    // its readings here.
    std::function<void(int Fd)> OnWait;

    void SetProgress(int Position) override;
    void SocketError(int Code) override;
    void RunEnding(KelvoUpload::TRunEnding Ending) override;
    void ProcessMessages() override;
    void WaitForActivity(int Fd, Clock::time_point Deadline) override;

private:
    std::unique_ptr<QProgressBar> FBar;
    std::unique_ptr<TProgressPacer> FPacer;
};
