// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/UploadSequence.h"

#include <algorithm>
#include <exception>
#include <string>

namespace {
constexpr unsigned ExclamationSound = 0x30;
constexpr unsigned AsteriskSound = 0x40;
// Timer1 ends the password wait; this only bounds a single sleep of it.
constexpr std::chrono::hours LongestSleep{1};
}  // namespace

TUploadSequence::TUploadSequence(TUploadHost& Host, TUdpSocket& Link,
                                 std::chrono::milliseconds PasswordWait,
                                 std::chrono::milliseconds ReplyTimeout)
    : FHost(Host), FLink(Link), FPasswordWait(PasswordWait), FReplyTimeout(ReplyTimeout)
{
}

void TUploadSequence::Upload(const std::optional<std::string>& FileName)
{
    if (!Begin(FileName))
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

void TUploadSequence::StartRun()
{
    FRunning = true;
    FResult = TRunResult{};
    FEnded = false;
    FIdle = false;
    Step = StepSendWriteReq;
    FHost.SetUploadEnabled(false);
    BlockNo = 0;
    FProgress = 0;
    FHost.SetProgress(0);
    TimerDone = false;
    FHost.SetTimerEnabled(false, FPasswordWait);
    FReadOffset = 0;
}

bool TUploadSequence::Begin(const std::optional<std::string>& FileName)
{
    if (FRunning)
        return false;  // the Upload button is disabled during a run
    if (!FileName) {
        FResult = TRunResult{};
        FResult.Ending = TRunEnding::NoFileSelected;
        FHost.MessageBeep(ExclamationSound);
        FHost.ShowError("No File Selected");
        return false;
    }
    try {
        StartRun();
        FFromMemory = false;
        FImage = {};
        FileHandle = TFileHandle::OpenRead(*FileName);
        FOpened = FileHandle.Stamp();
        if (!FileHandle) {
            FResult.Ending = TRunEnding::OpenFailed;
            FResult.OpenError = FileHandle.Error();
            FHost.ShowError("Could Not Open File");
            Finish();
        }
    } catch (...) {
        Stop();
        throw;
    }
    return true;
}

bool TUploadSequence::Begin(std::span<const unsigned char> Image)
{
    if (FRunning)
        return false;
    StartRun();
    FileHandle.Close();
    FOpened.reset();
    FFromMemory = true;
    FImage = Image;
    return true;
}

void TUploadSequence::Pass()
{
    if (!FRunning)
        return;
    FIdle = false;
    try {
        switch (Step) {
        case StepSendWriteReq: SendWriteReq(); break;
        case StepPasswordWait: WaitTimer1(); break;
        case StepCheckAck: CheckAck(); break;
        case StepTransfer128: Transfer128(); break;
        case StepWaitResponse: WaitResponse(); break;
        case StepReplyTaken:
            // The bar moves as soon as a reply is taken; CheckAck then
            // tests it, the 256th one included.
            FHost.SetProgress(++FProgress);
            Step = StepCheckAck;
            break;
        default: FEnded = EndingStep(); break;
        }
    } catch (const std::exception& error) {
        FResult.Ending = TRunEnding::StepFailed;
        FHost.ShowException(error);
        FEnded = true;
    }
    if (FEnded)
        Finish();
}

TUploadSequence::TWait TUploadSequence::WaitingFor() const
{
    TWait wait;
    if (!FRunning)
        return wait;
    if (!FIdle) {
        wait.Now = true;
    } else if (Step == StepPasswordWait) {
        wait.Timer1 = true;
        wait.Deadline = FTimerDue;
    } else {
        // Nothing to do until the reply arrives or the reply time runs out. A
        // first datagram that cannot be taken keeps the socket readable, and
        // only a receive would change that: then wait without it.
        wait.Fd = FLink.Stalled() ? -1 : FLink.Handle();
        wait.Deadline = SendTime + FReplyTimeout;
    }
    return wait;
}

void TUploadSequence::NextPass()
{
    const TWait wait = WaitingFor();
    if (wait.Now) {
        FHost.ProcessMessages();
        return;
    }
    // Timer1 ends the password wait by itself: the host's sleep ends with it.
    FHost.WaitForActivity(wait.Fd, wait.Timer1 ? Clock::now() + LongestSleep : wait.Deadline);
}

void TUploadSequence::Stop()
{
    if (!FRunning)
        return;
    FResult.Ending = TRunEnding::Stopped;
    Finish();
}

bool TUploadSequence::EndingStep()
{
    const char* message = nullptr;
    switch (Step) {
    case StepInvalidAck:
        message = "Invalid ACK";
        FResult.Ending = TRunEnding::InvalidAck;
        break;
    case StepTimeOut:
        message = "Time Out";
        FResult.Ending = TRunEnding::TimeOut;
        break;
    case StepReadFailed:
        message = "Could Not Read File";
        FResult.Ending = TRunEnding::ReadFailed;
        break;
    default:
        FResult.Ending = TRunEnding::Completed;
        return true;
    }
    FHost.MessageBeep(ExclamationSound);
    FHost.ShowError(message);
    return true;
}

void TUploadSequence::Finish()
{
    FResult.BlocksAnswered = FProgress;
    FRunning = false;
    FImage = {};
    CleanUp();
}

void TUploadSequence::CleanUp()
{
    FHost.SetTimerEnabled(false, FPasswordWait);  // already off unless the password wait was cut short
    FLink.Close();
    FHost.SetUploadEnabled(true);
    FileHandle.Close();
    FHost.MessageBeep(AsteriskSound);
}

void TUploadSequence::SendWriteReq()
{
    FLink.SetLocalPort(Protocol::DevicePortText);
    FLink.SetRemoteHost(FHost.AddressText());
    FLink.SetRemotePort(Protocol::DevicePortText);
    FLink.Open();
    FLink.SetActive(true);

    const std::string password = Protocol::PasswordDatagram(FHost.PasswordText());
    FLink.SendBuf(password.data(), static_cast<int>(password.size()));
    ReplyReceived = false;

    // The link is not looked at during this wait: a reply to the password
    // stays queued until block 1 goes out, which drops it.
    FHost.SetTimerEnabled(true, FPasswordWait);
    FTimerDue = Clock::now() + FPasswordWait;
    Step = StepPasswordWait;
    FIdle = true;  // nothing to do before Timer1 fires
}

void TUploadSequence::WaitTimer1()
{
    if (!TimerDone) {
        FIdle = true;
        return;
    }
    FHost.SetTimerEnabled(false, FPasswordWait);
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
}

void TUploadSequence::SendDatagram(const void* Data, int Size)
{
    // A reply carries no block number: what already waits in the link was
    // sent before this datagram, so it answers an earlier one (the password,
    // or a block twice) and must not be taken for this one's reply.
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
    if (FLink.WaitForData(0))
        FLink.ReceiveBuf(ReplyBuf, 1);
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

void TUploadSequence::Timer1Timer()
{
    FHost.SetTimerEnabled(false, FPasswordWait);
    TimerDone = true;
}

void TUploadSequence::UDPDataReceived2(TUdpSocket&, char* Buf, int& DataLen)
{
    ReplyReceived = true;
    if (Buf != ReplyBuf)
        ReplyBuf[0] = DataLen > 0 ? Buf[0] : '\0';
    ReplyBuf[1] = '\0';
}

void TUploadSequence::UdpSocket1Error(TUdpSocket&, int SocketError)
{
    if (FRunning)
        FResult.SocketErrors.push_back(SocketError);
    FHost.ShowError("Error = " + std::to_string(SocketError));
}
