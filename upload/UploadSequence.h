// SPDX-License-Identifier: GPL-3.0-or-later
// One upload run: the password datagram, the fixed wait, the 128-byte blocks
// sent one at a time, each only after the device accepted the one before, and
// the end datagram. The run's state keeps the names the loader has always
// used for it (ReplyBuf, BlockNo, ReplyReceived, Step, FileHandle, SendTime,
// TimerDone), and its four steps are SendWriteReq, Transfer128, WaitResponse
// and CheckAck.
//
// A run is given what it needs (TUploadRequest) and keeps its own deadlines,
// the password wait included. It is resumable: Begin starts it, each Pass
// does one step without ever waiting, and WaitingFor names the descriptor and
// the deadline the next pass waits for. Upload is the window's loop built on
// them; the many-run loop (TFleet) drives many runs from one epoll loop.
// What a front end shows or plays comes from the host's events; every run
// ends with a TRunResult.
#pragma once

#include "platform/posix/Files.h"
#include "upload/Clock.h"
#include "upload/Link.h"
#include "upload/Protocol.h"
#include "upload/RunResult.h"
#include "upload/UploadHost.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace KelvoUpload {

// What one run is given.
struct TUploadRequest {
    // The device's address (Sockets::ParseAddress): none when its text could
    // not be made out; the link then refuses to connect ("Error = 89") and the
    // run goes on to its time-out, as for an address that is no device's.
    std::optional<unsigned> Address;
    // The address could not be read at all (a field of the window's address
    // control holding pasted text): the run's first step ends it with
    // AddressRefused and the usual clean-up.
    bool AddressRefused = false;
    // Its bytes (Latin-1); only the first 64 are sent. The caller keeps them
    // until the run has ended: the run makes no copy of a secret.
    std::string_view Password;
    // The package: a file, or an image in memory that the caller keeps until
    // the run has ended. Neither: "no file selected", and no run.
    std::optional<std::string> FileName;
    std::optional<std::span<const unsigned char>> Image;
};

class TUploadSequence : private TLinkListener {
public:
    using Clock = std::chrono::steady_clock;

    // Where a run is, for whoever drives or shows it: not running, about
    // to send the password, in the wait after it, or sending the blocks
    // (and the end datagram).
    enum class TPhase { Idle, Starting, PasswordWait, Sending };

    // The run listens to the link for as long as it lives: its errors reach
    // the host's SocketError, during a run and outside one.
    // Settle: after a reply is taken, the next datagram goes out only once
    // this time has passed since that reply (0: at once). Time: the clock
    // every wait and deadline of the run is measured on; each pass reads it
    // once, and again just after a reply is taken and a block sent.
    TUploadSequence(TUploadHost& Host, TLink& Link,
                    std::chrono::milliseconds PasswordWait = Protocol::PasswordWait,
                    std::chrono::milliseconds ReplyTimeout = Protocol::ReplyTimeout,
                    std::chrono::microseconds Settle = Protocol::SettleTime, const TClock& Time = SteadyClock());
    ~TUploadSequence() override;
    TUploadSequence(const TUploadSequence&) = delete;
    TUploadSequence& operator=(const TUploadSequence&) = delete;

    // A whole run, as the window starts one: returns when the run has ended.
    // Each pass of its loop first lets the host's events run (or sleeps in
    // the host until there is something to do) and then does one step.
    void Upload(const TUploadRequest& Request);

    // The resumable run. False when no run began (no package, or a run is
    // going on); a run whose file cannot be opened begins and ends at once.
    bool Begin(const TUploadRequest& Request);
    // One step of a running run; never waits. The ending step also does the
    // run's clean-up. LinkQuiet: the caller's own wait, which watched the
    // link (WaitingFor's Fd) all through the settle time, returned at its
    // deadline without the link readable. Nothing was queued then, so the
    // send that ends the settle time needs no look at the link of its own.
    void Pass(bool LinkQuiet = false);
    // What the next pass waits for: nothing (Now), or the link becoming
    // readable (Fd, -1 for none) and the Deadline, whichever comes first.
    struct TWait {
        bool Now = false;
        int Fd = -1;
        Clock::time_point Deadline{};
    };
    TWait WaitingFor() const;
    // Ends a running run at once with Interrupted, with the usual clean-up
    // (link closed, Upload enabled, file closed).
    void Stop();
    // How the last run ended (Running while it goes on).
    const TRunResult& Result() const { return FResult; }

    bool Running() const { return FRunning; }
    TPhase Phase() const;
    int ProgressCount() const { return FProgress; }
    std::chrono::milliseconds PasswordWait() const { return FPasswordWait; }
    std::chrono::milliseconds ReplyTimeout() const { return FReplyTimeout; }
    std::chrono::microseconds Settle() const { return FSettle; }

private:
    // Values of Step.
    static constexpr std::uint16_t StepSendWriteReq = 0;
    static constexpr std::uint16_t StepPasswordWait = 1;  // until the password wait is over
    static constexpr std::uint16_t StepCheckAck = 2;
    static constexpr std::uint16_t StepTransfer128 = 3;
    static constexpr std::uint16_t StepWaitResponse = 4;
    static constexpr std::uint16_t StepReplyTaken = 5;
    static constexpr std::uint16_t StepFinished = 6;
    static constexpr std::uint16_t StepSettle = 7;  // until the settle time after a reply is over
    static constexpr std::uint16_t StepInvalidAck = 1000;
    static constexpr std::uint16_t StepTimeOut = 2000;
    static constexpr std::uint16_t StepReadFailed = 3000;
    static constexpr std::uint16_t StepAddressRefused = 4000;

    // The steps.
    void SendWriteReq();
    void WaitPassword();  // the password wait: done once it is over
    void WaitSettle();    // the settle time after a reply: done once it is over
    void Transfer128();
    void WaitResponse();
    void CheckAck();

    void StartRun(const TUploadRequest& Request);
    void NextPass();
    void EndingStep();
    void Finish();
    void CleanUp();
    void LinkError(int SocketError) override;
    bool ReadAsOpened(long long Got);
    void SendDatagram(const void* Data, int Size);
    void DropStrays();
    long long ReadBlock(unsigned char* Data);

    // The run's state.
    char ReplyBuf[2] = {0, 0};  // the reply byte last taken; byte 1 stays 0
    std::uint16_t BlockNo = 0;  // the block Transfer128 last started, from 1
    bool ReplyReceived = false;
    std::uint16_t Step = 0;
    TFileHandle FileHandle;        // the package file, open during a run
    Clock::time_point SendTime{};  // just after the last block was sent
    bool TimerDone = false;        // the password wait is over

    TUploadHost& FHost;
    TLink& FLink;
    const TClock& FTime;
    Clock::time_point FNow{};  // read at the start of the pass
    std::chrono::milliseconds FPasswordWait;
    std::chrono::milliseconds FReplyTimeout;
    std::chrono::microseconds FSettle;
    bool FRunning = false;
    int FProgress = 0;
    bool FIdle = false;  // the last pass found nothing to do: sleep before the next
    Clock::time_point FSettleDue{};  // the next datagram goes out no earlier
    bool FSettleWoken = false;       // the settle wait's first pass is behind it
    bool FSettleDeaf = false;        // the settle wait no longer watches the link
    bool FLinkQuiet = false;         // this pass was given LinkQuiet
    // What the run was given.
    std::optional<unsigned> FAddress;
    bool FAddressRefused = false;
    std::string_view FPassword;
    // The package as it was opened, and how far it has been read: a read
    // that gives less than this promised, or a file changed since, is a
    // failed read.
    std::optional<TFileStamp> FOpened;
    std::int64_t FReadOffset = 0;
    // The image of a run begun from memory, read from FReadOffset on.
    bool FFromMemory = false;
    std::span<const unsigned char> FImage;
    Clock::time_point FPasswordDue{};  // the end of the password wait
    TRunResult FResult;
};

}  // namespace KelvoUpload
