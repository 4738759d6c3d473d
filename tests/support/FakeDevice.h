// SPDX-License-Identifier: GPL-3.0-or-later
// A fake Kelvo device on a loopback address: it listens on UDP port 9933,
// answers every block datagram with 0x06 from that port, and records every
// datagram it got with its arrival time. It can misbehave at one block of each
// upload, answer the password, and delay its answers. kelvo-devsim and the
// tests share it. POSIX only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

enum class TDeviceFault {
    None,
    WrongByte,  // answer with FaultByte instead of 0x06
    Silent,     // give no answer
    TwoBytes,   // answer 0x06 0x06 in one datagram
    Empty,      // answer with a datagram of no bytes
    OtherPort,  // answer 0x06 from another port of the same address
};

struct TDeviceOptions {
    std::string Address = "127.0.0.1";  // dotted IPv4; loopback unless AnyAddress
    bool AnyAddress = false;
    TDeviceFault Fault = TDeviceFault::None;
    int FaultBlock = 1;              // the block of each upload (1..256) that gets the fault
    unsigned char FaultByte = 0x15;  // the answer of TDeviceFault::WrongByte
    std::optional<unsigned char> PasswordReply;  // answer the password datagram with this byte
    std::chrono::milliseconds Delay{0};          // before every answer
};

enum class TDatagramKind { Password, Block, End, Other };

// One datagram the device got, and what it answered.
struct TDeviceDatagram {
    TDatagramKind Kind = TDatagramKind::Other;
    std::vector<unsigned char> Bytes;
    int Upload = 0;  // 1 for the first upload the device saw
    int Block = 0;   // for blocks: 1 for the first block of its upload
    std::string SourceAddress;
    std::uint16_t SourcePort = 0;
    std::chrono::system_clock::time_point Arrived;  // the kernel's time of arrival
    bool Answered = false;
    std::vector<unsigned char> Answer;
    std::uint16_t AnswerPort = 0;  // the device's port the answer left from
    std::chrono::system_clock::time_point AnsweredAt;  // taken just before the answer left
};

// The image of an upload that ended with the end datagram or its 256th block:
// the data bytes of its blocks, 0x1A fill included.
struct TDeviceImage {
    int Upload = 0;
    int Blocks = 0;
    bool EndDatagram = false;
    std::vector<unsigned char> Bytes;
};

class TFakeDevice {
public:
    static constexpr std::uint16_t Port = 9933;

    // Binds Options.Address on port 9933 at once. Throws std::runtime_error
    // with the reason when the address is not loopback (and AnyAddress is not
    // set), is no dotted IPv4 address, or cannot be bound.
    explicit TFakeDevice(TDeviceOptions Options);
    ~TFakeDevice();  // stops serving
    TFakeDevice(const TFakeDevice&) = delete;
    TFakeDevice& operator=(const TFakeDevice&) = delete;

    // Serves on a thread of its own until Stop() or destruction.
    void Start();
    void Stop();
    // Serves one datagram on the caller's thread, waiting for it up to
    // Timeout. False when none came.
    bool ServeOne(std::chrono::milliseconds Timeout);

    // Waits until every datagram sent to the device so far has been served.
    // False when that did not happen within Timeout.
    bool Drain(std::chrono::milliseconds Timeout = std::chrono::seconds(10));

    std::vector<TDeviceDatagram> Datagrams() const;
    std::vector<TDeviceImage> Images() const;
    void Clear();

    // Called on the serving thread for every datagram and every finished
    // image (kelvo-devsim prints and writes them).
    std::function<void(const TDeviceDatagram&)> OnDatagram;
    std::function<void(const TDeviceImage&)> OnImage;

    const TDeviceOptions& Options() const { return FOptions; }

    // One line about a datagram: its kind, block number, length and answer.
    static std::string Describe(const TDeviceDatagram& Datagram);
    // True for a dotted IPv4 address in 127.0.0.0/8.
    static bool IsLoopback(const std::string& Address);

private:
    void Handle(TDeviceDatagram& Datagram);
    std::vector<unsigned char> AnswerFor(const TDeviceDatagram& Datagram, bool& Answer, bool& OtherPort) const;
    bool Pause(std::chrono::milliseconds Time);
    bool Queued() const;

    TDeviceOptions FOptions;
    int FSocket = -1;
    int FOtherSocket = -1;
    std::uint16_t FOtherPort = 0;
    int FWake[2] = {-1, -1};
    std::thread FThread;

    // The upload in progress, as the device sees it.
    bool FSessionOpen = false;
    std::string FSessionAddress;
    std::uint16_t FSessionPort = 0;
    int FUploads = 0;
    TDeviceImage FImage;

    mutable std::mutex FMutex;
    bool FBusy = false;
    std::vector<TDeviceDatagram> FDatagrams;
    std::vector<TDeviceImage> FImages;
};
