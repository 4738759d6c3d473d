// SPDX-License-Identifier: GPL-3.0-or-later
// The loader's one window: the address, password and package list, the Upload
// and Exit buttons and the progress bar. The handlers are thin: the upload
// itself is the engine's, reached through the host interface this form gives.
#pragma once

#include "app/ListBox.h"
#include "app/ProgressBar.h"
#include "app/ProgressPacer.h"
#include "platform/posix/Sockets.h"
#include "upload/UdpLink.h"
#include "upload/UploadHost.h"
#include "upload/UploadSequence.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

class CEditIPAddr;

class TForm1 : public QWidget, private KelvoUpload::TUploadHost {
public:
    // The waits are the device's; tests shorten them.
    explicit TForm1(QWidget* parent = nullptr,
                    std::chrono::milliseconds PasswordWait = KelvoUpload::Protocol::PasswordWait,
                    std::chrono::milliseconds ReplyTimeout = KelvoUpload::Protocol::ReplyTimeout);
    ~TForm1() override;

    // Components, in the order the form declares them.
    QLabel* Label1;
    QLabel* Label2;
    QPushButton* Button1;
    QPushButton* Button2;
    TProgressBar* Progress;
    TListBox* ListBox1;
    CEditIPAddr* ipAddress;
    QTimer Timer1;
    TUdpSocket UdpSocket1;
    // What the form hands the engine: the link over UdpSocket1. The run
    // hears the socket's errors through it and tells them to the form
    // (SocketError), during a run and outside one.
    KelvoUpload::TUdpLink UdpLink1{UdpSocket1};
    QLineEdit* Password;
    QLabel* Label3;

    // The upload state and steps.
    KelvoUpload::TUploadSequence Upload;

    // Event handlers.
    void FormCreate();
    void Button1Click();
    void Button2Click();
    void UdpSocket1Error(TUdpSocket& Sender, int SocketError);

    // The client area the window is designed for, in logical pixels.
    static constexpr int DesignWidth = 329;
    static constexpr int DesignHeight = 220;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // What the upload engine tells the window, and what its loop needs.
    void SetProgress(int Position) override;
    void SetUploadEnabled(bool Enabled) override;
    void SocketError(int Code) override;
    void RunEnding(KelvoUpload::TRunEnding Ending) override;
    void RunEnded(KelvoUpload::TRunEnding Ending) override;
    void ProcessMessages() override;
    void WaitForActivity(int Fd, std::chrono::steady_clock::time_point Deadline) override;

    // What the run is given: the package, the password, and the address as
    // the address control gives it.
    KelvoUpload::TUploadRequest MakeRequest();
    void ShowError(const std::string& Text);

    void CreateControls();
    void LoadSocketSettings();
    void SetTabOrder();

    // The bar shows the count at most once a frame, and always at the end of
    // a run and before a message.
    std::unique_ptr<TProgressPacer> FProgressPacer;
    // The form holds the focus that Upload had when a run disabled it.
    bool FFocusHeld = false;
    // Why the address control refused this run's address: its box comes
    // when the run's first step ends the run.
    std::optional<std::string> FAddressRefusal;
    // The password's bytes for the run, which keeps no copy of its own;
    // wiped when the run is over.
    std::string FPasswordBytes;
};
