// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the upload tests: a scratch directory, package contents,
// a headless loader, and the datagrams a run is expected to put on the wire.
#pragma once

#include "platform/posix/Sockets.h"
#include "fakedevice/FakeDevice.h"
#include "tests/support/ScratchDir.h"
#include "tests/upload/FakeTime.h"
#include "upload/UdpLink.h"
#include "upload/UploadSequence.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace UploadTest {

using Bytes = std::vector<unsigned char>;

using ::TScratchDir;

// Size bytes that hold every byte value, NUL and 0x1A included, in an order
// that differs from block to block.
Bytes Pattern(std::size_t Size, unsigned Seed = 1);

// A host without a window that records what the window would show and play,
// in the window's own words (app/RunMessages.h), and sleeps in poll().
class TRecordingHost : public KelvoUpload::TUploadHost {
public:
    // How the sounds appear among Messages.
    static constexpr const char* ExclamationMark = "<exclamation>";
    static constexpr const char* AsteriskMark = "<asterisk>";

    // Everything a run showed, in order: the error texts, and the sounds as
    // ExclamationMark and AsteriskMark.
    std::vector<std::string> Messages;
    int Progress = 0;
    bool UploadEnabled = true;
    // What the window's box shows when the address could not be read.
    std::string AddressError;

    // Called as things happen, after they are recorded.
    std::function<void(const std::string& Text)> OnShowError;
    std::function<void(int Position)> OnProgress;
    // Runs at every event processing, as the host's own pending work.
    std::function<void()> OnProcessMessages;
    // The run's clock, when it is the test's: the host's sleeps then end at
    // once, and move it on to their deadline when the link has nothing.
    TFakeClock* Clock = nullptr;

    // The error texts among Messages, without the sounds.
    std::vector<std::string> Errors() const;
    void ClearRecord();

    void SetProgress(int Position) override;
    void SetUploadEnabled(bool Enabled) override { UploadEnabled = Enabled; }
    void SocketError(int Code) override;
    void RunEnding(KelvoUpload::TRunEnding Ending) override;
    void RunEnded(KelvoUpload::TRunEnding Ending) override;
    void ProcessMessages() override;
    void WaitForActivity(int Fd, Clock::time_point Deadline) override;

private:
    void ShowError(const std::string& Text);
    void MessageBeep(unsigned Type);
};

// A loader without a window: the sequence, its link and a recording host,
// and the address and password it is given, as the window gives them. On
// Clock, when given (its host sleeps on it), else on the real one.
struct TLoader {
    explicit TLoader(const std::string& Address,
                     std::chrono::milliseconds PasswordWait = std::chrono::milliseconds(20),
                     std::chrono::milliseconds ReplyTimeout = std::chrono::milliseconds(2000),
                     std::chrono::microseconds Settle = KelvoUpload::Protocol::SettleTime, TFakeClock* Clock = nullptr);
    std::string Address;
    std::string Password = "kelvo-pass";
    TRecordingHost Host;
    KelvoUpload::TUdpLink Link;
    KelvoUpload::TUploadSequence Sequence;
    std::vector<int> ProgressShown;  // every position the bar took, in order

    // The request of a run of FileName (none: no package selected).
    KelvoUpload::TUploadRequest Request(const std::optional<std::string>& FileName) const;
    // A whole run, as the Upload button does it.
    void Upload(const std::optional<std::string>& FileName) { Sequence.Upload(Request(FileName)); }
};

// What a run of Image must send, datagram by datagram: the password, the
// blocks (at most 256, numbered by the low byte, filled with 0x1A) and the end
// datagram when the image ends within 255 blocks.
std::vector<Bytes> ExpectedWire(const std::string& Password, const Bytes& Image);

std::vector<Bytes> Wire(const std::vector<TDeviceDatagram>& Datagrams);

// Checks that the loader waited for an answer before each datagram after the
// first block: datagram j arrived after the answer to datagram j-1-Lag left
// the device (Lag 1 when the device answered the password as well).
void ExpectStopAndWait(const std::vector<TDeviceDatagram>& Datagrams, int Lag = 0);

// The options of a fake device on Address.
TDeviceOptions DeviceAt(const std::string& Address);

// A fake device on Address, started, with Fault at FaultBlock.
std::unique_ptr<TFakeDevice> Device(const std::string& Address, TDeviceFault Fault = TDeviceFault::None,
                                    int FaultBlock = 1);

// A link that sends the answer to block TrailingBlock twice, the copy as a
// datagram of its own Delay after the first, and then loses block
// TrailingBlock + 1 (or nothing). Within the settle time the copy is dropped
// and the run ends "Time Out"; later than it, the copy cannot be told from a
// reply.
struct TTrailingCopy {
    const char* Name;
    std::chrono::microseconds Delay;
    bool LoseNext;
    bool WithinSettle;  // the copy comes within the default settle time
};
constexpr int TrailingBlock = 5;
// Delays 0, 20, 200 and 900 us with the next block lost, one far longer than
// the settle time with it lost, and one with nothing lost.
const std::vector<TTrailingCopy>& TrailingCopies();
TDeviceOptions TrailingCopyDevice(const std::string& Address, const TTrailingCopy& Case);
// What the device saw of such a link: its answer sent twice, and the block
// lost after it (null when none).
struct TTrailingSeen {
    const TDeviceDatagram* Twice = nullptr;
    const TDeviceDatagram* Lost = nullptr;
};
TTrailingSeen SeenAtDevice(const std::vector<TDeviceDatagram>& Datagrams);
// The copy had left the device less than the default settle time after the
// answer started out: it reached the loader within the settle time. A
// loaded machine can make a device late, and its copy then meets the
// documented limit instead.
bool CopyCameWithinSettle(const TTrailingSeen& Seen);

}  // namespace UploadTest
