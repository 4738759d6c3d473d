// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/UploadSequence.h"

#include <algorithm>
#include <exception>
#include <string>

namespace KelvoUpload {

TUploadSequence::TUploadSequence(TUploadHost& Host, TLink& Link,
                                 std::chrono::milliseconds PasswordWait,
                                 std::chrono::milliseconds ReplyTimeout, std::chrono::microseconds Settle,
                                 const TClock& Time)
    : FHost(Host), FLink(Link), FTime(Time), FPasswordWait(PasswordWait), FReplyTimeout(ReplyTimeout),
      FSettle(Settle)
{
    FLink.Listen(this);
}

TUploadSequence::~TUploadSequence() { FLink.Listen(nullptr); }

void TUploadSequence::Upload(const TUploadRequest& Request)
{
    if (!Begin(Request))
        return;
    try {
        while (FRunning) {
            NextPass();
            Pass();
        }
    } catch (...) {
        // Only the host's own event processing gets here: the run ends with
        // the usual clean-up on the way out.
        Stop();
        throw;
    }
}

void TUploadSequence::StartRun(const TUploadRequest& Request)
{
    FRunning = true;
    FResult = TRunResult{};
    FIdle = false;
    Step = StepSendWriteReq;
    FHost.SetUploadEnabled(false);
    BlockNo = 0;
    FProgress = 0;
    FHost.SetProgress(0);
    TimerDone = false;
    FReadOffset = 0;
    FAddress = Request.Address;
    FAddressRefused = Request.AddressRefused;
    FPassword = Protocol::PasswordDatagram(Request.Password);
}

bool TUploadSequence::Begin(const TUploadRequest& Request)
{
    if (FRunning)
        return false;  // no new upload may start during a run
    if (Request.Image) {
        StartRun(Request);
        FileHandle.Close();
        FOpened.reset();
        FFromMemory = true;
        FImage = *Request.Image;
        return true;
    }
    if (!Request.FileName) {
        FResult = TRunResult{};
        FResult.Ending = TRunEnding::NoFileSelected;
        FHost.RunEnding(TRunEnding::NoFileSelected);
        return false;
    }
    try {
        StartRun(Request);
        FFromMemory = false;
        FImage = {};
        FileHandle = TFileHandle::OpenRead(*Request.FileName);
        FOpened = FileHandle.Stamp();
        if (!FileHandle) {
            FResult.Ending = TRunEnding::OpenFailed;
            FResult.OpenError = FileHandle.Error();
            FHost.RunEnding(TRunEnding::OpenFailed);
            Finish();
        }
    } catch (...) {
        Stop();
        throw;
    }
    return true;
}

void TUploadSequence::Pass(bool LinkQuiet)
{
    if (!FRunning)
        return;
    FIdle = false;
    FNow = FTime.Now();
    FLinkQuiet = LinkQuiet && Step == StepSettle;
    switch (Step) {
    case StepSendWriteReq: SendWriteReq(); break;
    case StepPasswordWait: WaitPassword(); break;
    case StepSettle: WaitSettle(); break;
    case StepCheckAck: CheckAck(); break;
    case StepTransfer128: Transfer128(); break;
    case StepWaitResponse: WaitResponse(); break;
    case StepReplyTaken:
        // The bar moves as soon as a reply is taken; CheckAck then tests
        // it, the 256th one included.
        FHost.SetProgress(++FProgress);
        Step = StepCheckAck;
        break;
    default: EndingStep(); break;
    }
}

TUploadSequence::TWait TUploadSequence::WaitingFor() const
{
    TWait wait;
    if (!FRunning)
        return wait;
    if (Step == StepPasswordWait && FIdle) {
        wait.Deadline = FPasswordDue;
    } else if (Step == StepSettle && FIdle) {
        // What arrives meanwhile is dropped at once (WaitSettle); the
        // descriptor stays the one of the reply waits around it.
        wait.Fd = FSettleDeaf ? -1 : FLink.Handle();
        wait.Deadline = FSettleDue;
    } else if (Step == StepWaitResponse && FIdle) {
        // Nothing to do until the reply arrives or the reply time runs out. A
        // first datagram that cannot be taken keeps the socket readable, and
        // only a receive would change that: then wait without it.
        wait.Fd = FLink.Stalled() ? -1 : FLink.Handle();
        wait.Deadline = SendTime + FReplyTimeout;
    } else {
        wait.Now = true;
    }
    return wait;
}

TUploadSequence::TPhase TUploadSequence::Phase() const
{
    if (!FRunning)
        return TPhase::Idle;
    switch (Step) {
    case StepSendWriteReq: return TPhase::Starting;
    case StepPasswordWait: return TPhase::PasswordWait;
    default: return TPhase::Sending;
    }
}

void TUploadSequence::NextPass()
{
    const TWait wait = WaitingFor();
    if (wait.Now)
        FHost.ProcessMessages();
    else
        FHost.WaitForActivity(wait.Fd, wait.Deadline);
}

void TUploadSequence::Stop()
{
    if (!FRunning)
        return;
    FResult.Ending = TRunEnding::Interrupted;
    FHost.RunEnding(TRunEnding::Interrupted);
    Finish();
}

void TUploadSequence::EndingStep()
{
    switch (Step) {
    case StepInvalidAck: FResult.Ending = TRunEnding::InvalidAck; break;
    case StepTimeOut: FResult.Ending = TRunEnding::TimeOut; break;
    case StepReadFailed: FResult.Ending = TRunEnding::ReadFailed; break;
    case StepAddressRefused: FResult.Ending = TRunEnding::AddressRefused; break;
    default:
        // Every block answered; an error of the link on the way (the
        // password or the end datagram may be lost) is no success.
        FResult.Ending = FResult.SocketErrors.empty() ? TRunEnding::Ok : TRunEnding::SocketError;
        break;
    }
    FHost.RunEnding(FResult.Ending);
    Finish();
}

void TUploadSequence::Finish()
{
    FResult.BlocksAnswered = FProgress;
    FRunning = false;
    FImage = {};
    FPassword = {};
    CleanUp();
}

void TUploadSequence::CleanUp()
{
    FLink.Close();
    FHost.SetUploadEnabled(true);
    FileHandle.Close();
    FHost.RunEnded(FResult.Ending);
}

void TUploadSequence::SendWriteReq()
{
    if (FAddressRefused) {
        Step = StepAddressRefused;
        return;
    }
    const std::size_t errorsBefore = FResult.SocketErrors.size();
    FLink.Open(FAddress);
    if (!FLink.Active()) {
        // No socket: the error the open reported says why.
        FHost.LinkUnavailable(FResult.SocketErrors.size() > errorsBefore ? FResult.SocketErrors[errorsBefore] : 0);
    }

    FResult.PasswordSent =
        FLink.Send(FPassword.data(), static_cast<int>(FPassword.size())) == static_cast<int>(FPassword.size());
    ReplyReceived = false;
    FHost.PasswordSent();

    // The link is not looked at during this wait: a reply to the password
    // stays queued until block 1 goes out, which drops it. The wait counts
    // from the password's send, not from the start of this pass: opening
    // the link and sending take time of their own.
    FPasswordDue = FTime.Now() + FPasswordWait;
    Step = StepPasswordWait;
    FIdle = true;  // nothing to do before the wait is over
}

void TUploadSequence::WaitPassword()
{
    TimerDone = FNow >= FPasswordDue;
    if (!TimerDone) {
        FIdle = true;
        return;
    }
    FResult.PasswordWaitOver = true;
    Step = StepTransfer128;
}

void TUploadSequence::WaitSettle()
{
    // The settle time is the reply's, never restarted by what follows it;
    // the next datagram's send drops what came meanwhile.
    if (FNow >= FSettleDue) {
        // The next datagram goes out in this pass, while what the caller
        // saw of the link still holds; it speaks for the link only when
        // the caller waited on it all through the settle time.
        FLinkQuiet = FLinkQuiet && FSettleWoken && !FSettleDeaf;
        Step = StepTransfer128;
        Transfer128();
        return;
    }
    // A pass before the time is up that is not the first one after the
    // reply was woken by the link: what came cannot answer a datagram not
    // sent yet, and goes now, so that it does not keep waking the wait.
    // A wake that finds nothing to drop came from an error waiting for the
    // next receive: the rest of the settle time waits without the link.
    if (FSettleWoken) {
        const int before = FResult.StrayReplies;
        DropStrays();
        FSettleDeaf = FResult.StrayReplies == before;
    }
    FSettleWoken = true;
    FIdle = true;
}

void TUploadSequence::Transfer128()
{
    ++BlockNo;
    Protocol::TBlockDatagram datagram;
    Protocol::StartBlock(datagram, BlockNo);
    const long long got = ReadBlock(Protocol::BlockData(datagram));
    if (got < 0) {
        Step = StepReadFailed;  // never send what was not read
        return;
    }
    if (got == 0) {
        const unsigned char end = Protocol::EOT;
        SendDatagram(&end, 1);
        FResult.EndDatagramSent = true;
        Step = StepFinished;
        return;
    }
    ReplyReceived = false;
    SendDatagram(datagram.data(), static_cast<int>(datagram.size()));
    Step = StepWaitResponse;
    SendTime = FTime.Now();
    FIdle = true;  // its reply cannot be there yet: wait for the link
}

void TUploadSequence::SendDatagram(const void* Data, int Size)
{
    // A reply carries no block number: what already waits in the link was
    // sent before this datagram, so it answers an earlier one (the password,
    // or a block twice) and must not be taken for this one's reply.
    if (!FLinkQuiet)
        DropStrays();
    FLinkQuiet = false;
    FLink.Send(Data, Size);
}

void TUploadSequence::DropStrays() { FResult.StrayReplies += FLink.DiscardQueued(); }

long long TUploadSequence::ReadBlock(unsigned char* Data)
{
    if (FFromMemory) {
        const auto offset = static_cast<std::size_t>(FReadOffset);
        const std::size_t got = std::min(FImage.size() - std::min(FImage.size(), offset), Protocol::BlockSize);
        std::copy_n(FImage.data() + offset, got, Data);
        FReadOffset += static_cast<std::int64_t>(got);
        return static_cast<long long>(got);
    }
    const long long got = FileHandle.Read(Data, Protocol::BlockSize);
    if (got < 0 || !ReadAsOpened(got))
        return -1;
    return got;
}

bool TUploadSequence::ReadAsOpened(long long Got)
{
    // The lock keeps out only writers that lock too. A package cut short or
    // rewritten by another one during the run must not reach the device as a
    // shorter or mixed image that ends like a finished upload.
    if (!FOpened)
        return false;
    const std::int64_t promised =
        std::clamp<std::int64_t>(FOpened->Size - FReadOffset, 0, static_cast<std::int64_t>(Protocol::BlockSize));
    FReadOffset += Got;
    return Got >= promised && FileHandle.Stamp() == FOpened;
}

void TUploadSequence::WaitResponse()
{
    // Measured before the poll: a reply taken in this pass wins over the
    // time-out.
    const auto elapsed = FNow - SendTime;
    if (FLink.ReplyQueued() && FLink.Receive(ReplyBuf, 1) == 1) {
        ReplyReceived = true;
        FSettleDue = FTime.Now() + FSettle;
    }
    if (ReplyReceived) {
        Step = StepReplyTaken;
        ReplyReceived = false;
    } else if (elapsed >= FReplyTimeout) {
        Step = StepTimeOut;
    } else {
        FIdle = true;
    }
}

void TUploadSequence::CheckAck()
{
    if (static_cast<unsigned char>(ReplyBuf[0]) != Protocol::ACK)
        Step = StepInvalidAck;
    else if (FProgress >= Protocol::BlockLimit)
        Step = StepFinished;
    else
        Step = FSettle.count() > 0 ? StepSettle : StepTransfer128;
    FSettleWoken = false;
    FSettleDeaf = false;
}

void TUploadSequence::LinkError(int SocketError)
{
    if (FRunning)
        FResult.SocketErrors.push_back(SocketError);
    FHost.SocketError(SocketError);
}

}  // namespace KelvoUpload
