// SPDX-License-Identifier: GPL-3.0-or-later
// The loader's one window: the address, password and package list, the Upload
// and Exit buttons and the progress bar. The handlers are thin: the upload
// itself is the engine's, reached through the host interface this form gives.
#pragma once

#include "app/ListBox.h"
#include "app/ProgressBar.h"
#include "app/ProgressPacer.h"
#include "platform/posix/Sockets.h"
#include "upload/UploadHost.h"
#include "upload/UploadSequence.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

class CEditIPAddr;

class TForm1 : public QWidget, private TUploadHost {
public:
    // The waits are the device's; tests shorten them.
    explicit TForm1(QWidget* parent = nullptr,
                    std::chrono::milliseconds PasswordWait = Protocol::PasswordWait,
                    std::chrono::milliseconds ReplyTimeout = Protocol::ReplyTimeout);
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
    QLineEdit* Password;
    QLabel* Label3;

    // The upload state and steps.
    TUploadSequence Upload;

    // Event handlers.
    void FormCreate();
    void Button1Click();
    void Button2Click();
    void Timer1Timer();
    void UDPDataReceived2(TUdpSocket& Sender, char* Buf, int& DataLen);
    void UdpSocket1Error(TUdpSocket& Sender, int SocketError);

    // The client area the window is designed for, in logical pixels.
    static constexpr int DesignWidth = 329;
    static constexpr int DesignHeight = 220;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // What the upload engine asks of the window.
    std::string AddressText() override;
    std::string PasswordText() override;
    void SetProgress(int Position) override;
    void SetUploadEnabled(bool Enabled) override;
    void ShowError(const std::string& Text) override;
    void ShowException(const std::exception& Error) override;
    void MessageBeep(unsigned Type) override;
    void ProcessMessages() override;
    void WaitForActivity(int Fd, std::chrono::steady_clock::time_point Deadline) override;
    void SetTimerEnabled(bool Enabled, std::chrono::milliseconds Interval) override;

    void CreateControls();
    void LoadSocketSettings();
    void SetTabOrder();

    // The bar shows the count at most once a frame, and always at the end of
    // a run and before a message.
    std::unique_ptr<TProgressPacer> FProgressPacer;
    // The form holds the focus that Upload had when a run disabled it.
    bool FFocusHeld = false;
    // What Timer1 calls when it fires: Timer1Timer (WireUpload).
    std::function<void()> FTimer1Event;
};
