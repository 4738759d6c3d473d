// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/upload/UploadTestSupport.h"

#include <poll.h>

#include "app/RunMessages.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <stdlib.h>

using namespace KelvoUpload;

namespace UploadTest {

// Runs an uploader against a fake device without a window and judges what went over the wire. A
// test builds a device and a loader, starts a run from the loader's request, then compares the
// device's recorded datagrams with the expected bytes and checks their timing. Meanwhile the
// recording host keeps the texts and sounds in one list, so their relative order can be tested
// too. The last functions set up and evaluate links that deliver one answer twice.
Bytes Pattern(std::size_t Size, unsigned Seed)
{
    const std::string text = PatternText(Size, Seed);
    return Bytes(text.begin(), text.end());
}

std::vector<std::string> TRecordingHost::Errors() const
{
    std::vector<std::string> errors;
    for (const std::string& message : Messages)
        if (message != ExclamationMark && message != AsteriskMark)
            errors.push_back(message);
    return errors;
}

void TRecordingHost::ClearRecord()
{
    // Callbacks, UploadEnabled and AddressError stay as they are, so a test can go on to another
    // run with the same setup.
    Messages.clear();
    Progress = 0;
}

void TRecordingHost::SetProgress(int Position)
{
    Progress = Position;
    if (OnProgress)
        OnProgress(Position);
}

void TRecordingHost::ShowError(const std::string& Text)
{
    Messages.push_back(Text);
    if (OnShowError)
        OnShowError(Text);
}

void TRecordingHost::MessageBeep(unsigned Type)
{
    // Any type other than Exclamation is recorded as the asterisk.
    Messages.push_back(Type == RunMessages::Exclamation ? ExclamationMark : AsteriskMark);
}

void TRecordingHost::SocketError(int Code) { ShowError(RunMessages::SocketErrorText(Code)); }

void TRecordingHost::RunEnding(TRunEnding Ending)
{
    // This ending has no fixed text: the box shows what the test put in AddressError, and no sound
    // is recorded.
    if (Ending == TRunEnding::AddressRefused) {
        ShowError(AddressError);
        return;
    }
    // A null entry means the ending shows nothing. Otherwise the sound goes into Messages before
    // its text.
    if (const RunMessages::TEndingMessage* message = RunMessages::ForEnding(Ending)) {
        if (message->Sound != RunMessages::NoSound)
            MessageBeep(message->Sound);
        ShowError(message->Text);
    }
}

void TRecordingHost::RunEnded(TRunEnding) { MessageBeep(RunMessages::RunEndSound); }

void TRecordingHost::ProcessMessages()
{
    if (OnProcessMessages)
        OnProcessMessages();
}

void TRecordingHost::WaitForActivity(int Fd, Clock::time_point Deadline)
{
    if (Clock == nullptr) {
        TUploadHost::WaitForActivity(Fd, Deadline);
    } else {
        (void)Clock->SleepFor(Deadline);
        // The zero timeout only asks whether data is waiting. If so, the clock is not moved on to
        // the deadline here, so a datagram already there does not look late. With no descriptor,
        // no data or a failed poll, time jumps to the deadline.
        pollfd watched{Fd, POLLIN, 0};
        if (Fd < 0 || poll(&watched, 1, 0) <= 0)
            Clock->SleptUntil(Deadline);
    }
    ProcessMessages();
}

TLoader::TLoader(const std::string& Address, std::chrono::milliseconds PasswordWait,
                 std::chrono::milliseconds ReplyTimeout, std::chrono::microseconds Settle, TFakeClock* Clock)
    : Address(Address),
      Sequence(Host, Link, PasswordWait, ReplyTimeout, Settle, Clock != nullptr ? *Clock : SteadyClock())
{
    // The host must sleep on the clock the sequence measures by, or deadlines would not match the
    // waits.
    Host.Clock = Clock;
    // The callback holds this loader's address, so a copied loader would still report to the
    // original's ProgressShown.
    Host.OnProgress = [this](int position) { ProgressShown.push_back(position); };
}

TUploadRequest TLoader::Request(const std::optional<std::string>& FileName) const
{
    TUploadRequest request;
    request.FileName = FileName;
    request.Address = Sockets::ParseAddress(Address);
    request.Password = Password;
    return request;
}

std::vector<Bytes> ExpectedWire(const std::string& Password, const Bytes& Image)
{
    std::vector<Bytes> wire{Bytes(Password.begin(), Password.end())};
    // Rounds up: 300 bytes give 3 blocks, the last with 44 data bytes and 84 of fill. An empty
    // image gives none, leaving the password and the end datagram.
    const std::size_t blocks = std::min<std::size_t>((Image.size() + 127) / 128, 256);
    for (std::size_t k = 1; k <= blocks; ++k) {
        // Block 256 carries number 0.
        Bytes block{0x01, static_cast<unsigned char>(k % 256)};
        const std::size_t from = (k - 1) * 128;
        const std::size_t to = std::min(Image.size(), k * 128);
        block.insert(block.end(), Image.begin() + static_cast<long>(from), Image.begin() + static_cast<long>(to));
        block.resize(130, 0x1A);
        wire.push_back(block);
    }
    // 32640 bytes fill exactly 255 blocks and still get the end datagram; one byte more makes
    // block 256 and drops it.
    if (Image.size() <= 255 * 128)
        wire.push_back({0x04});
    return wire;
}

// Strips the timing and flags, so the result compares directly with ExpectedWire.
std::vector<Bytes> Wire(const std::vector<TDeviceDatagram>& Datagrams)
{
    std::vector<Bytes> wire;
    for (const TDeviceDatagram& datagram : Datagrams)
        wire.push_back(datagram.Bytes);
    return wire;
}

// With Lag 0, datagram 2 is checked against datagram 1, the first block; with Lag 1, against
// datagram 0, the password. A failed ASSERT leaves only this function, and the calling test goes
// on.
void ExpectStopAndWait(const std::vector<TDeviceDatagram>& Datagrams, int Lag)
{
    for (std::size_t j = 2; j < Datagrams.size(); ++j) {
        const long answered = static_cast<long>(j) - 1 - Lag;
        ASSERT_GE(answered, 0);
        const TDeviceDatagram& before = Datagrams[static_cast<std::size_t>(answered)];
        ASSERT_TRUE(before.Answered) << "datagram " << answered << " was never answered";
        EXPECT_GE(Datagrams[j].Arrived, before.AnsweredAt)
            << "datagram " << j << " left before the answer to datagram " << answered;
    }
}

TDeviceOptions DeviceAt(const std::string& Address)
{
    TDeviceOptions options;
    options.Address = Address;
    return options;
}

std::unique_ptr<TFakeDevice> Device(const std::string& Address, TDeviceFault Fault, int FaultBlock)
{
    TDeviceOptions options = DeviceAt(Address);
    options.Fault = Fault;
    options.FaultBlock = FaultBlock;
    auto device = std::make_unique<TFakeDevice>(options);
    device->Start();
    return device;
}

const std::vector<TTrailingCopy>& TrailingCopies()
{
    using std::chrono::microseconds;
    static const std::vector<TTrailingCopy> cases = {
        {"RightAfter", microseconds(0), true, true},
        {"After20us", microseconds(20), true, true},
        {"After200us", microseconds(200), true, true},
        {"After900us", microseconds(900), true, true},
        // Far beyond the settle time, even on a slow machine: the documented
        // limit.
        {"After100ms", microseconds(100000), true, false},
        {"NothingLost", microseconds(200), false, true},
    };
    return cases;
}

TDeviceOptions TrailingCopyDevice(const std::string& Address, const TTrailingCopy& Case)
{
    TDeviceOptions options = DeviceAt(Address);
    options.DuplicateBlock = TrailingBlock;
    options.DuplicateDelay = Case.Delay;
    // Block 6 is lost, right after the doubled answer to block 5; 0 stands for no loss.
    options.LoseBlock = Case.LoseNext ? TrailingBlock + 1 : 0;
    return options;
}

bool CopyCameWithinSettle(const TTrailingSeen& Seen)
{
    // Without a doubled answer the result is false, and a gap of exactly the settle time counts as
    // outside.
    return Seen.Twice != nullptr && Seen.Twice->DuplicatedAt - Seen.Twice->AnsweredAt < Protocol::SettleTime;
}

TTrailingSeen SeenAtDevice(const std::vector<TDeviceDatagram>& Datagrams)
{
    // The pointers refer into Datagrams, so the vector must outlive the result and stay unchanged.
    // If several datagrams match, the last one is kept.
    TTrailingSeen seen;
    for (const TDeviceDatagram& datagram : Datagrams) {
        if (datagram.AnsweredTwice)
            seen.Twice = &datagram;
        if (datagram.Lost)
            seen.Lost = &datagram;
    }
    return seen;
}

}  // namespace UploadTest
