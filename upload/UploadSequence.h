// SPDX-License-Identifier: GPL-3.0-or-later
// One upload run: the password datagram, the fixed wait, the 128-byte blocks
// sent one at a time, each only after the device accepted the one before, and
// the end datagram. The run's state keeps the names the loader has always
// used for it (ReplyBuf, BlockNo, ReplyReceived, Step, FileHandle, SendTime,
// TimerDone), and its four steps are SendWriteReq, Transfer128, WaitResponse
// and CheckAck.
//
// The sequence does not wire itself to the socket: its owner routes the
// socket's OnReceive to UDPDataReceived2, OnError to UdpSocket1Error and its
// Timer1 to Timer1Timer (WireUpload, upload/UploadWiring.h).
//
// A run is resumable: Begin starts it, each Pass does one step without ever
// waiting, and WaitingFor tells what the next pass waits for (nothing, the
// link's descriptor, a deadline, Timer1). Upload is the window's loop built
// on them; kelvo-upload drives many runs from one poll loop. Every run ends
// with a TRunResult.
#pragma once

#include "platform/posix/Files.h"
#include "platform/posix/Sockets.h"
#include "upload/Protocol.h"
#include "upload/RunResult.h"
#include "upload/UploadHost.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

class TUploadSequence {
public:
    using Clock = std::chrono::steady_clock;

    // Values of Step.
    static constexpr std::uint16_t StepSendWriteReq = 0;
    static constexpr std::uint16_t StepPasswordWait = 1;  // until Timer1 has fired
    static constexpr std::uint16_t StepCheckAck = 2;
    static constexpr std::uint16_t StepTransfer128 = 3;
    static constexpr std::uint16_t StepWaitResponse = 4;
    static constexpr std::uint16_t StepReplyTaken = 5;
    static constexpr std::uint16_t StepFinished = 6;
    static constexpr std::uint16_t StepInvalidAck = 1000;
    static constexpr std::uint16_t StepTimeOut = 2000;
    static constexpr std::uint16_t StepReadFailed = 3000;

    TUploadSequence(TUploadHost& Host, TUdpSocket& Link,
                    std::chrono::milliseconds PasswordWait = Protocol::PasswordWait,
                    std::chrono::milliseconds ReplyTimeout = Protocol::ReplyTimeout);
    TUploadSequence(const TUploadSequence&) = delete;
    TUploadSequence& operator=(const TUploadSequence&) = delete;

    // The Upload button, after the package list's selection has been turned
    // into a file name: no name gives the exclamation sound and "No File
    // Selected" and nothing else. Returns when the run has ended: each pass
    // of its loop first lets the host's events run (or sleeps until there is
    // something to do) and then does one step.
    void Upload(const std::optional<std::string>& FileName);

    // The resumable run. Begin starts a run of the named package file (no
    // name: "No File Selected", and no run), or of an image held in memory
    // that the caller keeps until the run has ended. False when no run
    // began (no name, or a run is going on); a run whose file cannot be
    // opened begins and ends at once.
    bool Begin(const std::optional<std::string>& FileName);
    bool Begin(std::span<const unsigned char> Image);
    // One step of a running run; never waits. The ending step also does the
    // run's clean-up.
    void Pass();
    // What the next pass waits for: nothing (Now), or the link becoming
    // readable (Fd, -1 for none) and the Deadline, whichever comes first.
    // With Timer1 set, the pass waits for Timer1, due at Deadline.
    struct TWait {
        bool Now = false;
        int Fd = -1;
        Clock::time_point Deadline{};
        bool Timer1 = false;
    };
    TWait WaitingFor() const;
    // Ends a running run at once with Stopped, with the usual clean-up (link
    // closed, Upload enabled, file closed, asterisk sound).
    void Stop();
    // How the last run ended (Running while it goes on).
    const TRunResult& Result() const { return FResult; }

    // Timer1's handler: ends the password wait.
    void Timer1Timer();
    // The link's receive notification: a reply was taken.
    void UDPDataReceived2(TUdpSocket& Sender, char* Buf, int& DataLen);
    // The link's error notification: "Error = <errno>".
    void UdpSocket1Error(TUdpSocket& Sender, int SocketError);

    bool Running() const { return FRunning; }
    int ProgressCount() const { return FProgress; }
    std::chrono::milliseconds PasswordWait() const { return FPasswordWait; }
    std::chrono::milliseconds ReplyTimeout() const { return FReplyTimeout; }

    // The steps, called by the run's loop.
    void SendWriteReq();
    void WaitTimer1();  // the password wait: done once Timer1 has fired
    void Transfer128();
    void WaitResponse();
    void CheckAck();

    // The run's state.
    char ReplyBuf[2] = {0, 0};  // the reply byte last taken; byte 1 stays 0
    std::uint16_t BlockNo = 0;  // the block Transfer128 last started, from 1
    bool ReplyReceived = false;
    std::uint16_t Step = 0;
    TFileHandle FileHandle;     // the package file, open during a run
    Clock::time_point SendTime{};  // just after the last block was sent
    bool TimerDone = false;

private:
    void StartRun();
    void NextPass();
    bool EndingStep();
    void Finish();
    void CleanUp();
    bool ReadAsOpened(long long Got);
    void SendDatagram(const void* Data, int Size);
    long long ReadBlock(unsigned char* Data);

    TUploadHost& FHost;
    TUdpSocket& FLink;
    std::chrono::milliseconds FPasswordWait;
    std::chrono::milliseconds FReplyTimeout;
    bool FRunning = false;
    bool FEnded = false;
    int FProgress = 0;
    bool FIdle = false;  // the last pass found nothing to do: sleep before the next
    // The package as it was opened, and how far it has been read: a read
    // that gives less than this promised, or a file changed since, is a
    // failed read.
    std::optional<TFileStamp> FOpened;
    std::int64_t FReadOffset = 0;
    // The image of a run begun from memory (FromMemory), read from
    // FReadOffset on.
    bool FFromMemory = false;
    std::span<const unsigned char> FImage;
    Clock::time_point FTimerDue{};  // Timer1's due time during the password wait
    TRunResult FResult;
};
