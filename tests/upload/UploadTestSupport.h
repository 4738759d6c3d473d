// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the upload tests: a scratch directory, package contents,
// a headless loader, and the datagrams a run is expected to put on the wire.
#pragma once

#include "platform/posix/Sockets.h"
#include "fakedevice/FakeDevice.h"
#include "tests/support/ScratchDir.h"
#include "upload/PollHost.h"
#include "upload/UploadSequence.h"

#include <chrono>
#include <string>
#include <vector>

namespace UploadTest {

using Bytes = std::vector<unsigned char>;

using ::TScratchDir;

// Size bytes that hold every byte value, NUL and 0x1A included, in an order
// that differs from block to block.
Bytes Pattern(std::size_t Size, unsigned Seed = 1);

// A loader without a window: the sequence, its link and a recording host,
// wired together the way the window wires them.
struct TLoader {
    explicit TLoader(const std::string& Address,
                     std::chrono::milliseconds PasswordWait = std::chrono::milliseconds(20),
                     std::chrono::milliseconds ReplyTimeout = std::chrono::milliseconds(2000));
    TPollHost Host;
    TUdpSocket Link;
    TUploadSequence Sequence;
    std::vector<int> ProgressShown;  // every position the bar took, in order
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

// A started fake device on Address.
TDeviceOptions DeviceAt(const std::string& Address);

}  // namespace UploadTest
