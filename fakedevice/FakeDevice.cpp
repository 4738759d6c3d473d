// SPDX-License-Identifier: GPL-3.0-or-later
#include "fakedevice/FakeDevice.h"

#include "fakedevice/ArrivalStamps.h"
#include "platform/posix/Sockets.h"
#include "upload/Protocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Protocol = KelvoUpload::Protocol;

namespace {

// Sends the answer Copies times in one system call: a duplicated answer's
// copies reach the loader's socket together, as a copy the kernel makes is
// delivered, before the loader can act on the first.
void SendAnswer(int From, const std::vector<unsigned char>& Reply, const sockaddr_in& Peer, int Copies)
{
    // iovec and msghdr hold non-const pointers, but sending only reads through them, so the casts
    // change nothing the caller owns.
    iovec data{const_cast<unsigned char*>(Reply.data()), Reply.size()};
    // Both entries are filled alike and share the data and the peer; Copies says how many of them
    // go out, so it must be 1 or 2.
    mmsghdr messages[2] = {};
    for (mmsghdr& message : messages) {
        message.msg_hdr.msg_name = const_cast<sockaddr_in*>(&Peer);
        message.msg_hdr.msg_namelen = sizeof Peer;
        message.msg_hdr.msg_iov = &data;
        message.msg_hdr.msg_iovlen = 1;
    }
    sendmmsg(From, messages, static_cast<unsigned>(Copies), 0);
}

// Waits until Due to the microsecond: a sleep for all but the last stretch,
// whose wake-up a sleep could overshoot, then a spin.
void WaitUntil(std::chrono::steady_clock::time_point Due)
{
    // With Due 1000 us away the sleep covers about 800 us and the loop the last 200; with Due 150
    // us away there is only the loop, and with Due past neither waits.
    constexpr auto Spin = std::chrono::microseconds(200);
    const auto now = std::chrono::steady_clock::now();
    if (Due - now > Spin)
        std::this_thread::sleep_until(Due - Spin);
    while (std::chrono::steady_clock::now() < Due) {
    }
}

using Protocol::ACK;
using Protocol::BlockDatagramSize;
using Protocol::BlockLimit;
using Protocol::EOT;
using Protocol::SOH;

// An upload in progress is over when its loader has been quiet longer than
// it can be while it still uploads: after the password, the password wait and
// then the hold; after a block (answered or not), the hold, as an answered
// block is followed at once by the next one. The default hold is one reply
// wait and a margin for a loader that notices its time-out a little late.
constexpr std::size_t LargestDatagram = 65536;

// The code is a parameter because errno may have changed by the time the message is built, for
// instance through a close() in between.
std::runtime_error SystemError(const std::string& what, int code)
{
    return std::runtime_error(what + ": " + std::strerror(code));
}

// The caller owns the socket returned and must close it. Port 0 lets the kernel pick a free port;
// text serves the error message alone.
int BoundSocket(in_addr address, std::uint16_t port, const std::string& text)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        throw SystemError("cannot make a UDP socket", errno);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    local.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // Saved first, as close() may overwrite errno.
        const int code = errno;
        close(fd);
        std::string hint;
        if (code == EADDRINUSE)
            hint = " (another fake device or program already listens there; pick another address"
                   " such as 127.0.0.2)";
        else if (code == EADDRNOTAVAIL)
            hint = " (no interface of this machine has that address)";
        throw std::runtime_error("cannot listen on " + text + ":" + std::to_string(port) + ": " +
                                 std::strerror(code) + hint);
    }
    return fd;
}

}  // namespace

bool TFakeDevice::IsLoopback(const std::string& Address)
{
    const std::optional<unsigned> parsed = Sockets::ParseAddress(Address);
    return parsed && (ntohl(*parsed) >> 24) == 127;
}

// The option checks come before any descriptor is opened. After that a failure must close by hand
// whatever is already open, since the destructor does not run for an object whose constructor
// throws; a step added here has to do the same.
TFakeDevice::TFakeDevice(TDeviceOptions Options) : FOptions(std::move(Options))
{
    const std::optional<unsigned> parsed = Sockets::ParseAddress(FOptions.Address);
    if (!parsed)
        throw std::runtime_error("'" + FOptions.Address +
                                 "' is no IPv4 address in dotted form (such as 127.0.0.2)");
    if (!FOptions.AnyAddress && !IsLoopback(FOptions.Address))
        throw std::runtime_error(
            FOptions.Address +
            " is not a loopback address: a fake device there would answer real loaders on the"
            " network. Use an address of 127.0.0.0/8, or allow it explicitly with --any-address");
    if (FOptions.FaultBlock < 1 || FOptions.FaultBlock > BlockLimit)
        throw std::runtime_error("the block to misbehave at must be 1 to " + std::to_string(BlockLimit) + ", not " +
                                 std::to_string(FOptions.FaultBlock));
    // 0 passes here and means no such block, whereas FaultBlock starts at 1 because Fault itself
    // says whether there is a fault.
    for (const int block : {FOptions.DuplicateBlock, FOptions.LoseBlock})
        if (block < 0 || block > BlockLimit)
            throw std::runtime_error("the block to answer twice or to lose must be 1 to " +
                                     std::to_string(BlockLimit) + ", not " +
                                     std::to_string(block));
    if (FOptions.DuplicateDelay &&
        (FOptions.DuplicateDelay->count() < 0 || *FOptions.DuplicateDelay > TDeviceOptions::LongestDuplicateDelay))
        throw std::runtime_error("the delay of the copy must be 0 to 1000000 microseconds");
    if (FOptions.Hold.count() < 0)
        throw std::runtime_error("the hold of an upload cannot be negative");
    in_addr address{};
    address.s_addr = *parsed;
    FSocket = BoundSocket(address, Port, FOptions.Address);
    const int on = 1;
    // Asks for the stamp that ServeOne() takes from the control data; for a datagram without one
    // it falls back to the current time.
    setsockopt(FSocket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // After the bind, so that an address that cannot be had is refused
    // with the bind's own reason.
    if (FOptions.ExactArrival) {
        try {
            ArrivalStamps::MakeSure(address);
        } catch (...) {
            close(FSocket);
            throw;
        }
    }
    // The second socket only where a fault answers from it: a test with
    // hundreds of devices keeps two descriptors for each.
    if (FOptions.Fault == TDeviceFault::OtherPort) {
        try {
            // Port 0 leaves the choice to the kernel, so the number has to be read back with
            // getsockname() before it can be recorded as a datagram's AnswerPort.
            FOtherSocket = BoundSocket(address, 0, FOptions.Address);
        } catch (...) {
            close(FSocket);
            throw;
        }
        sockaddr_in other{};
        socklen_t size = sizeof other;
        getsockname(FOtherSocket, reinterpret_cast<sockaddr*>(&other), &size);
        FOtherPort = ntohs(other.sin_port);
    }
    // Non-blocking, so that the draining read in Start() returns at once when there is nothing to
    // drain.
    FWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWake < 0) {
        const int code = errno;
        close(FSocket);
        if (FOtherSocket >= 0)
            close(FOtherSocket);
        throw SystemError("cannot make an eventfd", code);
    }
}

TFakeDevice::~TFakeDevice()
{
    // The serving thread uses the descriptors, so it must have ended before they are closed.
    Stop();
    close(FSocket);
    if (FOtherSocket >= 0)
        close(FOtherSocket);
    close(FWake);
}

void TFakeDevice::Start()
{
    // A second Start() while the thread runs changes nothing.
    if (FThread.joinable())
        return;
    // Stop() leaves its count in the eventfd, as the thread only polls it. Without this read a
    // device started again would end at once.
    std::uint64_t drained = 0;
    [[maybe_unused]] const ssize_t n = read(FWake, &drained, sizeof drained);
    FThread = std::thread([this] {
        while (true) {
            pollfd watched[2] = {{FSocket, POLLIN, 0}, {FWake, POLLIN, 0}};
            // A poll() broken off by a signal leaves both revents at 0: the loop then only looks
            // for a quiet upload and polls again.
            if (poll(watched, 2, SleepMs(Clock::now(), std::nullopt)) < 0 && errno != EINTR)
                return;
            // Looked at before the socket, so that a stop takes effect even while datagrams keep
            // coming; those still queued stay unread.
            if (watched[1].revents != 0)
                return;
            // The socket has something to read already, so ServeOne() need not wait.
            if (watched[0].revents != 0)
                ServeOne(std::chrono::milliseconds(0));
            else
                EndQuietUpload(Clock::now());
        }
    });
}

// Must not be called from a callback on the serving thread, since a thread cannot join itself.
// Without a running thread it does nothing.
void TFakeDevice::Stop()
{
    if (!FThread.joinable())
        return;
    // The count stays readable until the next Start(), so the thread sees it whether it is in
    // poll(), in Pause() or busy with a datagram.
    const std::uint64_t stop = 1;
    while (write(FWake, &stop, sizeof stop) < 0 && errno == EINTR) {
    }
    FThread.join();
}

// Waits on the eventfd instead of sleeping, so that Stop() cuts a long Delay short. True when the
// whole time passed. The count is not read here, so the loop in Start() still sees the stop.
bool TFakeDevice::Pause(std::chrono::milliseconds Time)
{
    pollfd wake{FWake, POLLIN, 0};
    return poll(&wake, 1, static_cast<int>(Time.count())) == 0;
}

// Takes the earlier of Limit and the end of the hold. With a Hold of 1000 ms and the last block
// 400 ms ago, 600 ms remain; a Limit 250 ms away gives 250. A remaining 1.2 ms gives 2. 0 means
// that the moment has come, which EndQuietUpload() relies on.
int TFakeDevice::SleepMs(Clock::time_point Now, std::optional<Clock::time_point> Limit) const
{
    std::optional<Clock::time_point> until = Limit;
    if (FSessionOpen) {
        // FBlocksArrived counts lost blocks too, so a loader whose first block was lost is held to
        // the shorter time after it.
        const auto quiet =
            FLastHeard + (FBlocksArrived > 0 ? FOptions.Hold : Protocol::PasswordWait + FOptions.Hold);
        until = until ? std::min(*until, quiet) : quiet;
    }
    if (!until)
        return -1;
    if (*until <= Now)
        return 0;
    // Rounded up, so that the wake comes after the moment, not just before.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*until - Now).count());
}

// Takes one datagram through Handle(), AnswerFor(), the send and NoteAnswer(), then the callbacks
// and the records. The upload's fields have no lock, so it must not be called while the thread of
// Start() is serving.
bool TFakeDevice::ServeOne(std::chrono::milliseconds Timeout)
{
    const auto deadline = Clock::now() + Timeout;
    while (true) {
        pollfd watched{FSocket, POLLIN, 0};
        const int ready = poll(&watched, 1, SleepMs(Clock::now(), deadline));
        // Comes before the datagram is read: one that arrives after the hold has run out finds no
        // upload open and starts a new one.
        EndQuietUpload(Clock::now());
        if (ready > 0)
            break;
        // A wake for the end of a hold or for a signal comes before the deadline and goes round
        // again. With a Timeout of 0 the first miss returns false.
        if ((ready < 0 && errno != EINTR) || Clock::now() >= deadline)
            return false;
    }
    {
        // Set before the datagram leaves the socket's queue. Otherwise Drain() could find the
        // queue empty and the device idle while a datagram is in hand.
        std::lock_guard lock(FMutex);
        FBusy = true;
    }
    std::vector<unsigned char>& buffer = FReceiveBuffer;
    // More than the largest UDP payload over IPv4 (65507 bytes), so no datagram is cut short. The
    // buffer is kept between calls and allocated once.
    buffer.resize(LargestDatagram);
    sockaddr_in peer{};
    iovec part{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &peer;
    message.msg_namelen = sizeof peer;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Linux can report a socket readable and then drop the datagram over a bad checksum;
    // MSG_DONTWAIT makes that a failure here instead of an endless wait.
    const ssize_t length = recvmsg(FSocket, &message, MSG_DONTWAIT);
    if (length < 0) {
        std::lock_guard lock(FMutex);
        FBusy = false;
        return false;
    }
    TDeviceDatagram datagram;
    // A length of 0 is an empty datagram, not an error, and is handled like the others.
    datagram.Bytes.assign(buffer.begin(), buffer.begin() + length);
    datagram.Arrived = ArrivalStamps::Of(message).value_or(std::chrono::system_clock::now());
    datagram.SourceAddress = Sockets::AddressText(peer.sin_addr.s_addr);
    datagram.SourcePort = ntohs(peer.sin_port);

    // Must run before AnswerFor(), which decides by the Kind, Block and Lost set here.
    Handle(datagram, Clock::now());
    bool answer = false;
    bool otherPort = false;
    const std::vector<unsigned char> reply = AnswerFor(datagram, answer, otherPort);
    // When Stop() interrupts the delay, nothing is sent and the datagram is recorded as
    // unanswered.
    if (answer && (FOptions.Delay.count() == 0 || Pause(FOptions.Delay))) {
        if (FOptions.BeforeAnswer)
            FOptions.BeforeAnswer();
        datagram.Answered = true;
        datagram.Answer = reply;
        datagram.AnswerPort = otherPort ? FOtherPort : Port;
        datagram.AnsweredAt = std::chrono::system_clock::now();
        const int from = otherPort ? FOtherSocket : FSocket;
        // Blocks are numbered from 1, so a DuplicateBlock of 0 matches none.
        const bool twice = datagram.Kind == TDatagramKind::Block && datagram.Block == FOptions.DuplicateBlock;
        if (twice && FOptions.DuplicateDelay) {
            // Read before the first send, so that the time this send takes counts as part of the
            // delay. With a delay of 500 us the copy leaves 500 us after this moment, not 500 us
            // after the send returned.
            const auto sent = Clock::now();
            SendAnswer(from, reply, peer, 1);
            WaitUntil(sent + *FOptions.DuplicateDelay);
            SendAnswer(from, reply, peer, 1);
            datagram.DuplicatedAt = std::chrono::system_clock::now();
        } else {
            SendAnswer(from, reply, peer, twice ? 2 : 1);
            // Equal times tell Describe() that the copy did not trail the answer.
            datagram.DuplicatedAt = datagram.AnsweredAt;
        }
        datagram.AnsweredTwice = twice;
    }
    // Called for unanswered datagrams as well, since silence after a block also ends the loader's
    // run.
    NoteAnswer(datagram, Clock::now());
    if (OnDatagram)
        OnDatagram(datagram);
    std::optional<TDeviceImage> finished;
    // After Handle() the upload is closed only when its end datagram or its last possible block
    // has just come, so the image is complete. It is moved out here, before the next password
    // resets FImage.
    if (!FSessionOpen && (datagram.Kind == TDatagramKind::End || datagram.Kind == TDatagramKind::Block))
        finished = std::move(FImage);
    if (finished && OnImage)
        OnImage(*finished);

    // The callbacks ran without the lock, so they may call Datagrams() or Images(), though this
    // datagram is not in there yet. The records and FBusy change under one lock: whoever returns
    // from Drain() finds the datagram recorded.
    std::lock_guard lock(FMutex);
    if (FOptions.KeepRecords) {
        FDatagrams.push_back(std::move(datagram));
        if (finished)
            FImages.push_back(std::move(*finished));
    }
    FBusy = false;
    return true;
}

// Runs after the answer, or the decision to give none. A stranger's datagram, or one that finished
// its upload, changes nothing.
void TFakeDevice::NoteAnswer(const TDeviceDatagram& Datagram, Clock::time_point Now)
{
    if (!FSessionOpen || Datagram.Stranger)
        return;
    FLastHeard = Now;  // a delayed answer: the loader's next datagram follows it
    // An answer other than a lone ACK from port 9933, or none (a lost block
    // included), to a block ends the loader's run ("Invalid ACK" or "Time
    // Out"). An answer to the password is dropped before block 1 goes out.
    const bool plainAck = Datagram.Answered && Datagram.Answer == std::vector<unsigned char>{ACK} &&
                          Datagram.AnswerPort == Port;
    // Judged by what was sent, not by the option: a FaultByte equal to ACK counts as a plain
    // answer. The flag stays set until the next upload begins.
    if (Datagram.Kind == TDatagramKind::Block && !plainAck)
        FFaultApplied = true;
}

// SleepMs() without a limit gives 0 exactly when the hold is over, so the time poll() sleeps and
// the decision to end rest on one calculation.
void TFakeDevice::EndQuietUpload(Clock::time_point Now)
{
    if (FSessionOpen && SleepMs(Now, std::nullopt) == 0)
        EndUpload(false, Now);
}

void TFakeDevice::EndUpload(bool NextUploadBegan, Clock::time_point Now)
{
    // Gathered before FImage is reset, which would lose the upload's number and block count.
    const TDeviceUploadEnd end{FImage.Upload, FImage.Blocks, FFaultApplied, NextUploadBegan,
                               std::chrono::duration_cast<std::chrono::milliseconds>(Now - FLastHeard)};
    FSessionOpen = false;
    FImage = TDeviceImage{};  // what it got is never written anywhere
    if (OnUploadEnd)
        OnUploadEnd(end);
}

// Sorts a datagram by the state of the upload first and by its bytes second: with no upload open,
// the first datagram is the password whatever it holds, even if it looks like a block.
void TFakeDevice::Handle(TDeviceDatagram& Datagram, Clock::time_point Now)
{
    const bool samePeer = FSessionOpen && Datagram.SourceAddress == FSessionAddress &&
                          Datagram.SourcePort == FSessionPort;
    if (FSessionOpen && !samePeer) {
        if (!FFaultApplied || FImage.Blocks == 0) {
            // The upload in progress belongs to its loader's address and
            // port: another sender can neither end it nor add to it.
            Datagram.Kind = TDatagramKind::Other;
            Datagram.Stranger = true;
            Datagram.Upload = FUploads;
            return;
        }
        // The fault ended that loader's run: this is the next one's password.
        EndUpload(true, Now);
    }
    if (!FSessionOpen) {
        // A new loader socket (every run opens one), or the first datagram
        // after a finished upload: a password that starts an upload.
        Datagram.Kind = TDatagramKind::Password;
        FSessionOpen = true;
        FSessionAddress = Datagram.SourceAddress;
        FSessionPort = Datagram.SourcePort;
        // FUploads is never reset, so the numbers go on from 1 for the life of the device.
        FImage = TDeviceImage{++FUploads, 0, false, {}};
        FImage.Bytes.reserve(Protocol::ImageLimit);
        FBlocksArrived = 0;
        FFaultApplied = false;
        FLastHeard = Now;
        Datagram.Upload = FUploads;
        return;
    }
    // Any datagram of the loader renews the hold, an unexpected one included.
    FLastHeard = Now;
    Datagram.Upload = FUploads;
    // Size and first byte alone make a block. Its number byte is not compared with anything:
    // blocks are numbered in the order they come.
    if (Datagram.Bytes.size() == BlockDatagramSize && Datagram.Bytes[0] == SOH) {
        Datagram.Kind = TDatagramKind::Block;
        // With LoseBlock 3 the third arrival of upload 1 is marked lost with Block 3, while
        // FImage.Blocks stays 2; the next block to arrive then becomes number 3. The count of
        // arrivals goes up for each block, as SleepMs() needs it too.
        if (++FBlocksArrived == FOptions.LoseBlock && FImage.Upload == 1) {
            Datagram.Lost = true;
            Datagram.Block = FImage.Blocks + 1;
            return;
        }
        Datagram.Block = ++FImage.Blocks;
        // Skips the SOH and the number byte, so that the image holds only data.
        FImage.Bytes.insert(FImage.Bytes.end(), Datagram.Bytes.begin() + 2, Datagram.Bytes.end());
        if (FImage.Blocks == BlockLimit)
            FSessionOpen = false;
    } else if (Datagram.Bytes.size() == 1 && Datagram.Bytes[0] == EOT) {
        Datagram.Kind = TDatagramKind::End;
        FImage.EndDatagram = true;
        FSessionOpen = false;
    } else {
        // The upload stays open, and AnswerFor() gives no answer to this kind.
        Datagram.Kind = TDatagramKind::Other;
    }
}

// Answer is separate from the bytes because an empty result has two meanings: with Answer true an
// empty datagram goes out (Empty), with Answer false nothing does (Silent).
std::vector<unsigned char> TFakeDevice::AnswerFor(const TDeviceDatagram& Datagram, bool& Answer,
                                                  bool& OtherPort) const
{
    Answer = false;
    OtherPort = false;
    if (Datagram.Kind == TDatagramKind::Password) {
        Answer = FOptions.PasswordReply.has_value();
        return Answer ? std::vector<unsigned char>{*FOptions.PasswordReply} : std::vector<unsigned char>{};
    }
    // End datagrams, unexpected ones, strangers and lost blocks get no answer.
    if (Datagram.Kind != TDatagramKind::Block || Datagram.Lost)
        return {};
    Answer = true;
    // With FaultBlock 5 blocks 1 to 4 and those from 6 on get a plain ACK, in each upload anew.
    if (FOptions.Fault == TDeviceFault::None || Datagram.Block != FOptions.FaultBlock)
        return {ACK};
    switch (FOptions.Fault) {
    case TDeviceFault::WrongByte: return {FOptions.FaultByte};
    case TDeviceFault::Silent: Answer = false; return {};
    case TDeviceFault::TwoBytes: return {ACK, ACK};
    case TDeviceFault::Empty: return {};
    case TDeviceFault::OtherPort: OtherPort = true; return {ACK};
    case TDeviceFault::None: break;
    }
    return {ACK};
}

bool TFakeDevice::Queued() const
{
    char byte;
    // MSG_PEEK leaves the datagram for ServeOne(). One byte of room is enough, as a longer
    // datagram is just cut in this copy, and an empty one gives 0, hence the comparison with >= 0.
    return recv(FSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

// Needs someone to serve the device meanwhile. Called from a callback it can only time out, as
// FBusy stays set until ServeOne() ends.
bool TFakeDevice::Drain(std::chrono::milliseconds Timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    while (true) {
        {
            // Both conditions are read under the lock that ServeOne() takes before it reads the
            // socket, so a datagram is seen either in the queue or as FBusy.
            std::lock_guard lock(FMutex);
            if (!FBusy && !Queued())
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Returns a copy, so the caller can go through it while the device records more. Empty when
// KeepRecords is off.
std::vector<TDeviceDatagram> TFakeDevice::Datagrams() const
{
    std::lock_guard lock(FMutex);
    return FDatagrams;
}

std::vector<TDeviceImage> TFakeDevice::Images() const
{
    std::lock_guard lock(FMutex);
    return FImages;
}

// Forgets the records only; an upload in progress and the numbering of uploads go on.
void TFakeDevice::Clear()
{
    std::lock_guard lock(FMutex);
    FDatagrams.clear();
    FImages.clear();
}

std::string TFakeDevice::Describe(const TDeviceDatagram& Datagram)
{
    std::string line;
    const std::string length = std::to_string(Datagram.Bytes.size()) +
                               (Datagram.Bytes.size() == 1 ? " byte" : " bytes");
    switch (Datagram.Kind) {
    case TDatagramKind::Password:
        line = "upload " + std::to_string(Datagram.Upload) + ": password, " + length + " from " +
               Datagram.SourceAddress + ":" + std::to_string(Datagram.SourcePort);
        break;
    case TDatagramKind::Block: {
        char number[8];
        // Handle() gives the Block kind only to datagrams of the full block size, so the second
        // byte exists.
        std::snprintf(number, sizeof number, "0x%02X", Datagram.Bytes[1]);
        line = "upload " + std::to_string(Datagram.Upload) + ": block " + std::to_string(Datagram.Block) +
               " (number byte " + number + "), " + length;
        // Returns early, as the words about the answer are already in this line.
        if (Datagram.Lost)
            return line + ", lost on the way: not seen, not answered";
        break;
    }
    case TDatagramKind::End:
        line = "upload " + std::to_string(Datagram.Upload) + ": end, " + length;
        break;
    case TDatagramKind::Other:
        if (Datagram.Stranger)
            line = "stranger: " + length + " from " + Datagram.SourceAddress + ":" +
                   std::to_string(Datagram.SourcePort) + " during upload " + std::to_string(Datagram.Upload) +
                   ", ignored";
        else
            line = "upload " + std::to_string(Datagram.Upload) + ": unexpected datagram, " + length;
        break;
    }
    if (Datagram.Answered) {
        line += ", answered";
        if (Datagram.Answer.empty())
            line += " with an empty datagram";
        // Each byte takes a space, two digits and the terminating zero, which fill hex exactly.
        // Two ACK bytes are written as " 06 06".
        for (unsigned char byte : Datagram.Answer) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02X", byte);
            line += hex;
        }
        if (Datagram.AnswerPort != Port)
            line += " from port " + std::to_string(Datagram.AnswerPort);
        if (Datagram.AnsweredTwice) {
            line += ", twice";
            // 0 when both copies left in one call. These are wall-clock times, which can be set
            // back between the two, so only a lag above 0 is printed.
            const auto lag = std::chrono::duration_cast<std::chrono::microseconds>(Datagram.DuplicatedAt -
                                                                                   Datagram.AnsweredAt);
            if (lag.count() > 0)
                line += " (the copy " + std::to_string(lag.count()) + " us later)";
        }
    } else if (Datagram.Kind == TDatagramKind::Block) {
        // Said of blocks only, as a password or an end datagram without an answer is the usual
        // case.
        line += ", not answered";
    }
    return line;
}

std::string TFakeDevice::Describe(const TDeviceUploadEnd& End)
{
    char quiet[32];
    // A Quiet of 2460 ms is written as "2.5 s".
    std::snprintf(quiet, sizeof quiet, "%.1f s", static_cast<double>(End.Quiet.count()) / 1000.0);
    const std::string blocks = std::to_string(End.Blocks) + (End.Blocks == 1 ? " block" : " blocks");
    const std::string head = "upload " + std::to_string(End.Upload) + ": ";
    // Without a fault the loader went away on its own, which can only show as quiet; after one,
    // the next upload's password may have ended it instead.
    if (!End.AfterFault)
        return head + "abandoned after " + blocks + ": its loader has been quiet for " + quiet +
               "; no image written";
    return head + "over after the fault, " + blocks +
           (End.NextUploadBegan ? std::string(": the next upload began") : ": its loader has been quiet for " + std::string(quiet)) +
           "; served, no image written";
}
