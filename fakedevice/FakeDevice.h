// SPDX-License-Identifier: GPL-3.0-or-later
// A fake Kelvo device on a loopback address: it listens on UDP port 9933,
// answers every block datagram with 0x06 from that port, and records every
// datagram it got with its arrival time. It can misbehave at one block of each
// upload, answer the password, and delay its answers. kelvo-devsim and the
// tests share it. POSIX only.
//
// An upload belongs to the address and port of its first datagram (the
// password): while it is in progress, datagrams from anyone else are strangers,
// recorded as such, answered by nothing and never written into an image. An
// upload in progress ends with its end datagram or 256th block (its image is
// then finished), or when its loader has been quiet for longer than it can be
// while still uploading (its hold): after the password, longer than the
// password wait and the hold; after a block, longer than the hold (by default
// the reply time-out and a margin).
// An upload whose loader's run the device's own fault ended also ends as soon
// as the next upload's password comes, and counts as served.
#pragma once

#include "upload/Protocol.h"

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
    int FaultBlock = 1;  // the block of each upload (1..Protocol::BlockLimit) that gets the fault
    unsigned char FaultByte = KelvoUpload::Protocol::NAK;  // the answer of TDeviceFault::WrongByte
    std::optional<unsigned char> PasswordReply;  // answer the password datagram with this byte
    std::chrono::milliseconds Delay{0};          // before every answer
    // Answer this block of each upload twice, two datagrams back to back, as
    // a network that duplicates a datagram would deliver it (0: none).
    int DuplicateBlock = 0;
    // How the copy follows the answer. None: both in one system call, so
    // that they reach the loader's socket together, as a copy the kernel
    // makes. A time: the copy is a send of its own, that long after the
    // answer (0: right after it), as a copy that trails its original.
    std::optional<std::chrono::microseconds> DuplicateDelay;
    static constexpr std::chrono::microseconds LongestDuplicateDelay{1000000};
    // Lose this block datagram of the device's first upload (the k-th to
    // arrive, 0: none), as a short outage of the network would: recorded as
    // Lost, never answered, never written into the image, and not counted as
    // one of the upload's blocks. Later uploads (a retry) get every block.
    int LoseBlock = 0;
    // How long an upload in progress is held after its loader's last block
    // (after the password: the password wait and then this) before the
    // device takes it for abandoned: the reply time-out and a margin for a
    // loader that notices its time-out a little late.
    static constexpr std::chrono::milliseconds DefaultHold =
        KelvoUpload::Protocol::ReplyTimeout + std::chrono::milliseconds(500);
    std::chrono::milliseconds Hold = DefaultHold;
    // Called on the serving thread before each answer leaves (after Delay):
    // a test that must hold a device's answers until it is ready waits in
    // it. It must return before the device is stopped.
    std::function<void()> BeforeAnswer;
    // Keep every datagram and finished image for Datagrams() and Images().
    // Off, the device keeps only what the upload in progress needs (its image,
    // at most 32 KiB), so a long session stays small (kelvo-devsim).
    bool KeepRecords = true;
    // Make sure at once that each datagram's Arrived is the moment it
    // arrived, not the moment it was read (see ArrivalStamps.h). That takes
    // a datagram from the address to itself, which a network namespace whose
    // loopback is down does not deliver; without it, the first datagrams may
    // carry the moment they were read (kelvo-devsim without --timestamps).
    bool ExactArrival = true;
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
    // From another address or port during an upload in progress (Kind is
    // Other, Upload the one in progress): ignored.
    bool Stranger = false;
    // A block lost on the way (TDeviceOptions::LoseBlock): the device never
    // saw it. Block is the number it would have had.
    bool Lost = false;
    // The answer went out twice (TDeviceOptions::DuplicateBlock); the copy
    // had left by DuplicatedAt (taken just after its send).
    bool AnsweredTwice = false;
    std::chrono::system_clock::time_point DuplicatedAt;
};

// The image of an upload that ended with the end datagram or its 256th block:
// the data bytes of its blocks, 0x1A fill included.
struct TDeviceImage {
    int Upload = 0;
    int Blocks = 0;
    bool EndDatagram = false;
    std::vector<unsigned char> Bytes;
};

// An upload that ended without its end datagram or 256th block: no image.
struct TDeviceUploadEnd {
    int Upload = 0;
    int Blocks = 0;  // blocks it got
    // The device's own fault or answer ended the loader's run: the upload
    // counts as served. Otherwise the loader went quiet on its own.
    bool AfterFault = false;
    bool NextUploadBegan = false;  // ended by the next password, not by quiet
    std::chrono::milliseconds Quiet{0};  // how long its loader had been quiet
};

class TFakeDevice {
public:
    static constexpr std::uint16_t Port = KelvoUpload::Protocol::DevicePort;

    // Binds Options.Address on the device port at once. Throws std::runtime_error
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
    // Called on the serving thread when an upload ends without an image.
    std::function<void(const TDeviceUploadEnd&)> OnUploadEnd;

    const TDeviceOptions& Options() const { return FOptions; }

    // One line about a datagram: its kind, block number, length and answer.
    static std::string Describe(const TDeviceDatagram& Datagram);
    // One line about an upload that ended without an image.
    static std::string Describe(const TDeviceUploadEnd& End);
    // True for a dotted IPv4 address in 127.0.0.0/8.
    static bool IsLoopback(const std::string& Address);

private:
    using Clock = std::chrono::steady_clock;

    void Handle(TDeviceDatagram& Datagram, Clock::time_point Now);
    void NoteAnswer(const TDeviceDatagram& Datagram, Clock::time_point Now);
    // Ends the upload in progress when its loader has been quiet too long.
    void EndQuietUpload(Clock::time_point Now);
    void EndUpload(bool NextUploadBegan, Clock::time_point Now);
    // How long poll() may sleep before the upload in progress could end by
    // quiet, at most Limit (-1: no limit); in milliseconds for poll().
    int SleepMs(Clock::time_point Now, std::optional<Clock::time_point> Limit) const;
    std::vector<unsigned char> AnswerFor(const TDeviceDatagram& Datagram, bool& Answer, bool& OtherPort) const;
    bool Pause(std::chrono::milliseconds Time);
    bool Queued() const;

    TDeviceOptions FOptions;
    int FSocket = -1;
    int FOtherSocket = -1;
    std::uint16_t FOtherPort = 0;
    int FWake = -1;  // an eventfd: readable once Stop() asks the thread to end
    std::thread FThread;

    // The upload in progress, as the device sees it.
    bool FSessionOpen = false;
    std::string FSessionAddress;
    std::uint16_t FSessionPort = 0;
    int FUploads = 0;
    TDeviceImage FImage;
    int FBlocksArrived = 0;  // block datagrams of the upload, lost ones included
    Clock::time_point FLastHeard{};  // the loader's last datagram, or the last answer to it
    bool FFaultApplied = false;      // an answer that ends the loader's run was given
    std::vector<unsigned char> FReceiveBuffer;

    mutable std::mutex FMutex;
    bool FBusy = false;
    std::vector<TDeviceDatagram> FDatagrams;
    std::vector<TDeviceImage> FImages;
};
