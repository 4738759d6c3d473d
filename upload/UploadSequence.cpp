// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/UploadSequence.h"

#include <algorithm>
#include <exception>
#include <string>

TUploadSequence::TUploadSequence(TUploadHost& Host, TUdpSocket& Link,
                                 std::chrono::milliseconds PasswordWait,
                                 std::chrono::milliseconds ReplyTimeout)
    : FHost(Host), FLink(Link), FPasswordWait(PasswordWait), FReplyTimeout(ReplyTimeout)
{
    // A reply is what ReceiveBuf returns; only the errors are told.
    FLink.OnReceive = nullptr;
    FLink.OnError = [this](TUdpSocket&, int SocketError) { LinkError(SocketError); };
}

TUploadSequence::~TUploadSequence() { FLink.OnError = nullptr; }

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
    FLooked = false;
    FLinkEmpty = false;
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
        return false;  // the Upload button is disabled during a run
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

void TUploadSequence::Pass(bool Straight)
{
    if (!FRunning)
        return;
    FIdle = false;
    if (!Straight)
        FLinkEmpty = false;
    switch (Step) {
    case StepSendWriteReq: SendWriteReq(); break;
    case StepPasswordWait: WaitPassword(); break;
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

TUploadSequence::TWait TUploadSequence::WaitingFor(bool LookLater) const
{
    TWait wait;
    if (!FRunning)
        return wait;
    // A datagram the link took from the kernel and has not looked at yet is
    // looked at now: the descriptor no longer shows it.
    const bool unread = FLink.Holding() && !FLink.Stalled();
    const bool replyWait = Step == StepWaitResponse && (FIdle || (LookLater && !FLooked)) && !unread;
    if (Step == StepPasswordWait && FIdle) {
        wait.Deadline = FPasswordDue;
    } else if (replyWait) {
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
    FLink.SetLocalPort(Protocol::DevicePortText);
    FLink.SetRemoteAddress(FAddress);
    FLink.SetRemotePort(Protocol::DevicePortText);
    FLink.Open();
    FLink.SetActive(true);

    FResult.PasswordSent =
        FLink.SendBuf(FPassword.data(), static_cast<int>(FPassword.size())) == static_cast<int>(FPassword.size());
    ReplyReceived = false;

    // The link is not looked at during this wait: a reply to the password
    // stays queued until block 1 goes out, which drops it.
    FPasswordDue = Clock::now() + FPasswordWait;
    Step = StepPasswordWait;
    FIdle = true;  // nothing to do before the wait is over
}

void TUploadSequence::WaitPassword()
{
    TimerDone = Clock::now() >= FPasswordDue;
    if (!TimerDone) {
        FIdle = true;
        return;
    }
    FResult.PasswordWaitOver = true;
    Step = StepTransfer128;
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
    SendTime = Clock::now();
    FLooked = false;
}

void TUploadSequence::SendDatagram(const void* Data, int Size)
{
    // A reply carries no block number: what already waits in the link was
    // sent before this datagram, so it answers an earlier one (the password,
    // or a block twice) and must not be taken for this one's reply. When the
    // last reply came alone and only this run's own straight passes (no
    // event, no wait, no other system call) stand between its receive and
    // this send, the receive that took it was that look, and found the link
    // empty.
    if (FLinkEmpty)
        FLinkEmpty = false;
    else
        FResult.StrayReplies += FLink.DiscardQueued();
    FLink.SendBuf(Data, Size);
}

long long TUploadSequence::ReadBlock(unsigned char* Data)
{
    if (FFromMemory) {
        const auto offset = static_cast<std::size_t>(FReadOffset);
        const std::size_t got = std::min(FImage.size() - std::min(FImage.size(), offset), Protocol::BlockSize);
        std::copy_n(FImage.data() + offset, got, Data);
        FReadOffset += static_cast<std::int64_t>(got);
        return static_cast<long long>(got);
    }
    FLinkEmpty = false;  // a read may wait for the disk: the link is looked at again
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
    const auto elapsed = Clock::now() - SendTime;
    FLooked = true;
    if (FLink.WaitForData(0) && FLink.ReceiveBuf(ReplyBuf, 1) == 1) {
        ReplyReceived = true;
        FLinkEmpty = FLink.NothingBehind();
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
        Step = StepTransfer128;
}

void TUploadSequence::LinkError(int SocketError)
{
    if (FRunning)
        FResult.SocketErrors.push_back(SocketError);
    FHost.SocketError(SocketError);
}
