// SPDX-License-Identifier: GPL-3.0-or-later
// Upload runs against the fake device, each test on its own loopback address
// (127.0.3.x). Waits are shortened through the constructor, except in the
// RealWaits tests.
#include "platform/posix/SysUtils.h"
#include "tests/upload/UploadTestSupport.h"

#include <dirent.h>
#include <functional>
#include <sys/stat.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

using namespace KelvoUpload;
using namespace std::chrono_literals;
using namespace UploadTest;

namespace {

const std::string Exclamation = TRecordingHost::ExclamationMark;
// The device stamps arrivals with the wall clock, the loader times its waits
// with the monotonic clock; their rates may differ by up to 0.05 %.
constexpr auto ClockSlack = 5ms;
const std::string Asterisk = TRecordingHost::AsteriskMark;
using Messages = std::vector<std::string>;

std::vector<int> Range(int last)
{
    std::vector<int> values;
    for (int i = 0; i <= last; ++i)
        values.push_back(i);
    return values;
}

// --- Every byte of every datagram, for package sizes around the limits ---

struct TSizeCase {
    std::size_t Size;
    const char* Address;
};

void PrintTo(const TSizeCase& c, std::ostream* out) { *out << c.Size << " bytes to " << c.Address; }

class UploadWire : public ::testing::TestWithParam<TSizeCase> {};

TEST_P(UploadWire, SendsEveryByteInOrderAndWaitsForEachAnswer)
{
    const TSizeCase& param = GetParam();
    TScratchDir dir;
    const Bytes image = Pattern(param.Size, static_cast<unsigned>(param.Size));
    const std::string path = dir.Write("fw.upg", image);
    TFakeDevice device(DeviceAt(param.Address));
    device.Start();
    TLoader loader(param.Address);

    loader.Upload(path);
    ASSERT_TRUE(device.Drain());

    const std::vector<TDeviceDatagram> got = device.Datagrams();
    const std::vector<Bytes> expected = ExpectedWire("kelvo-pass", image);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(got[i].Bytes, expected[i]) << "datagram " << i;
    ExpectStopAndWait(got);
    if (got.size() > 1) {
        EXPECT_GE(got[1].Arrived - got[0].Arrived, 20ms - ClockSlack) << "the first block came before the password wait ended";
    }

    const int blocks = static_cast<int>(std::min<std::size_t>((param.Size + 127) / 128, 256));
    EXPECT_EQ(loader.ProgressShown, Range(blocks));
    EXPECT_EQ(loader.Host.Messages, Messages{Asterisk});
    EXPECT_TRUE(loader.Host.UploadEnabled);
    EXPECT_FALSE(loader.Link.Active());
}

INSTANTIATE_TEST_SUITE_P(Sizes, UploadWire,
                         ::testing::Values(TSizeCase{0, "127.0.3.10"}, TSizeCase{100, "127.0.3.11"},
                                           TSizeCase{128, "127.0.3.12"}, TSizeCase{128 * 3, "127.0.3.13"},
                                           TSizeCase{32640, "127.0.3.14"}, TSizeCase{32641, "127.0.3.15"},
                                           TSizeCase{32767, "127.0.3.16"}, TSizeCase{32768, "127.0.3.17"},
                                           TSizeCase{300000, "127.0.3.18"}),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param.Size); });

TEST(UploadPassword, IsSentAsItsBytesAndAtMost64OfThem)
{
    TScratchDir dir;
    const std::string path = dir.Write("fw.upg", Pattern(10));
    TFakeDevice device(DeviceAt("127.0.3.19"));
    device.Start();
    const std::string latin1 = "caf\xe9-\x01\xff";
    const std::string longest(64, 'p');
    const std::string tooLong = std::string(64, 'q') + "overflow";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {latin1, latin1}, {longest, longest}, {tooLong, std::string(64, 'q')}};
    for (const auto& [typed, sent] : cases) {
        device.Clear();
        TLoader loader("127.0.3.19");
        loader.Password = typed;
        loader.Upload(path);
        ASSERT_TRUE(device.Drain());
        const std::vector<TDeviceDatagram> got = device.Datagrams();
        ASSERT_EQ(got.size(), 3u) << typed;
        EXPECT_EQ(got[0].Bytes, Bytes(sent.begin(), sent.end())) << typed;
        EXPECT_EQ(loader.Host.Messages, Messages{Asterisk});
    }
}

// --- Refused answers ---

struct TAnswerCase {
    int Block;
    unsigned char Answer;
    std::size_t ImageSize;
    const char* Address;
};

void PrintTo(const TAnswerCase& c, std::ostream* out)
{
    *out << "answer " << int(c.Answer) << " to block " << c.Block << " at " << c.Address;
}

class UploadInvalidAck : public ::testing::TestWithParam<TAnswerCase> {};

TEST_P(UploadInvalidAck, StopsAfterTheRefusedBlock)
{
    const TAnswerCase& param = GetParam();
    TScratchDir dir;
    const Bytes image = Pattern(param.ImageSize);
    const std::string path = dir.Write("fw.upg", image);
    TDeviceOptions options = DeviceAt(param.Address);
    options.Fault = TDeviceFault::WrongByte;
    options.FaultBlock = param.Block;
    options.FaultByte = param.Answer;
    TFakeDevice device(options);
    device.Start();
    TLoader loader(param.Address);

    loader.Upload(path);
    ASSERT_TRUE(device.Drain());

    const std::vector<Bytes> expected = ExpectedWire("kelvo-pass", image);
    const std::vector<Bytes> got = Wire(device.Datagrams());
    ASSERT_EQ(got.size(), static_cast<std::size_t>(param.Block) + 1) << "block k+1 must never be sent";
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
    EXPECT_EQ(loader.Host.Progress, param.Block);
    EXPECT_EQ(loader.Host.Messages, (Messages{Exclamation, "Invalid ACK", Asterisk}));
    EXPECT_TRUE(loader.Host.UploadEnabled);
    EXPECT_FALSE(loader.Link.Active());
}

INSTANTIATE_TEST_SUITE_P(Blocks, UploadInvalidAck,
                         ::testing::Values(TAnswerCase{1, 0x15, 1000, "127.0.3.20"},
                                           TAnswerCase{3, 0x00, 1000, "127.0.3.21"},
                                           TAnswerCase{255, 0x15, 32768, "127.0.3.22"},
                                           TAnswerCase{256, 0x15, 32768, "127.0.3.23"},
                                           TAnswerCase{256, 0x07, 40000, "127.0.3.24"}),
                         [](const auto& info) {
                             return "Block" + std::to_string(info.param.Block) + "Answer" +
                                    std::to_string(info.param.Answer);
                         });

// --- Answers the loader cannot take ---

struct TFaultCase {
    TDeviceFault Fault;
    const char* Name;
    const char* Address;
};

void PrintTo(const TFaultCase& c, std::ostream* out) { *out << c.Name << " at " << c.Address; }

class UploadUntakenAnswer : public ::testing::TestWithParam<TFaultCase> {};

TEST_P(UploadUntakenAnswer, EndsInTimeOutWithoutASecondTry)
{
    const TFaultCase& param = GetParam();
    TScratchDir dir;
    const std::string path = dir.Write("fw.upg", Pattern(3 * 128));
    TDeviceOptions options = DeviceAt(param.Address);
    options.Fault = param.Fault;
    options.FaultBlock = 2;
    TFakeDevice device(options);
    device.Start();
    TLoader loader(param.Address, 20ms, 400ms);
    int passes = 0;
    loader.Host.OnProcessMessages = [&] { ++passes; };

    loader.Upload(path);
    ASSERT_TRUE(device.Drain());

    ASSERT_EQ(device.Datagrams().size(), 3u) << "password and blocks 1 and 2, nothing after";
    EXPECT_EQ(loader.Host.Progress, 1);
    Messages messages = loader.Host.Messages;
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(Messages(messages.end() - 3, messages.end()), (Messages{Exclamation, "Time Out", Asterisk}));
    messages.resize(messages.size() - 3);
    if (param.Fault == TDeviceFault::TwoBytes) {
        // The long answer stays at the head of the queue: every pass that
        // looks at it reports it, and passes happen only when there is
        // something to look at, so there are few of them.
        ASSERT_FALSE(messages.empty());
        EXPECT_LE(messages.size(), 5u);
        for (const std::string& message : messages)
            EXPECT_EQ(message, "Error = 90");
    } else {
        EXPECT_TRUE(messages.empty()) << messages.front();
    }
    EXPECT_LT(passes, 100) << "the reply wait must sleep, not spin";
}

INSTANTIATE_TEST_SUITE_P(Faults, UploadUntakenAnswer,
                         ::testing::Values(TFaultCase{TDeviceFault::Silent, "Silent", "127.0.3.30"},
                                           TFaultCase{TDeviceFault::TwoBytes, "TwoBytes", "127.0.3.31"},
                                           TFaultCase{TDeviceFault::Empty, "Empty", "127.0.3.32"},
                                           TFaultCase{TDeviceFault::OtherPort, "OtherPort", "127.0.3.33"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(UploadTimeOut, CountsTheWholeElapsedTimeSinceTheBlockLeft)
{
    // 1300 ms: a time-out that looked only at whole seconds would come at 2 s.
    TScratchDir dir;
    const std::string path = dir.Write("fw.upg", Pattern(5 * 128));
    const auto device = Device("127.0.3.34", TDeviceFault::Silent, 2);
    TFakeClock clock;
    clock.BeforeSleep = [&] { ASSERT_TRUE(device->Drain()); };
    TLoader loader("127.0.3.34", 20ms, 1300ms, Protocol::SettleTime, &clock);
    std::vector<TClock::TimePoint> answered;  // the clock as each answer was taken
    loader.Host.OnProgress = [&](int) { answered.push_back(clock.Time); };
    TClock::TimePoint shown{};
    loader.Host.OnShowError = [&](const std::string& text) {
        if (text == "Time Out")
            shown = clock.Time;
    };

    loader.Upload(path);
    ASSERT_TRUE(device->Drain());

    const std::vector<TDeviceDatagram> got = device->Datagrams();
    ASSERT_EQ(got.size(), 3u);
    // The bar's reset, then block 1's answer; block 2 left a settle time
    // after it, and the box came the whole 1300 ms later.
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(shown - answered[1], Protocol::SettleTime + 1300ms);
    EXPECT_EQ(loader.Host.Messages, (Messages{Exclamation, "Time Out", Asterisk}));
}

// --- Replies that were queued before a block went out ---

// The image the device wrote, by comparison with the package: the device got
// every block exactly when it holds one image equal to the package.
Bytes PaddedImage(const Bytes& Image)
{
    Bytes padded = Image;
    padded.resize((Image.size() + 127) / 128 * 128, 0x1A);
    return padded;
}

struct TPasswordReplyCase {
    unsigned char Reply;
    const char* Address;
};

void PrintTo(const TPasswordReplyCase& c, std::ostream* out) { *out << int(c.Reply) << " at " << c.Address; }

class UploadPasswordAnswered : public ::testing::TestWithParam<TPasswordReplyCase> {};

TEST_P(UploadPasswordAnswered, TheAnswerIsDroppedAndEachBlockWaitsForItsOwnReply)
{
    // Every answer is delayed, so a block sent on the strength of the
    // password's answer would reach the device before the answer to the
    // block before it left.
    const TPasswordReplyCase& param = GetParam();
    TScratchDir dir;
    const Bytes image = Pattern(3 * 128 + 5);
    const std::string path = dir.Write("fw.upg", image);
    TDeviceOptions options = DeviceAt(param.Address);
    options.PasswordReply = param.Reply;
    options.Delay = 20ms;
    TFakeDevice device(options);
    device.Start();
    TLoader loader(param.Address, 100ms);

    loader.Upload(path);
    ASSERT_TRUE(device.Drain());

    const std::vector<TDeviceDatagram> got = device.Datagrams();
    EXPECT_EQ(Wire(got), ExpectedWire("kelvo-pass", image));
    ExpectStopAndWait(got, 0);
    ASSERT_EQ(device.Images().size(), 1u);
    EXPECT_EQ(device.Images()[0].Bytes, PaddedImage(image));
    EXPECT_EQ(loader.Host.Progress, 4);
    EXPECT_EQ(loader.Host.Messages, Messages{Asterisk});
    EXPECT_EQ(loader.Sequence.Result().Ending, TRunEnding::Ok);
    EXPECT_EQ(loader.Sequence.Result().StrayReplies, 1) << "the password's answer, dropped before block 1";
}

INSTANTIATE_TEST_SUITE_P(Replies, UploadPasswordAnswered,
                         ::testing::Values(TPasswordReplyCase{0x06, "127.0.24.10"},
                                           TPasswordReplyCase{0x15, "127.0.24.11"}),
                         [](const auto& info) { return "Reply" + std::to_string(info.param.Reply); });

struct TDuplicateCase {
    const char* Name;
    int Blocks;        // of the package
    int Duplicate;     // the block the device answers twice
    int Lose;          // the block datagram lost on the way (0: none)
    TRunEnding Ending;
    int Progress;
    const char* Address;
};

void PrintTo(const TDuplicateCase& c, std::ostream* out) { *out << c.Name << " at " << c.Address; }

class UploadDuplicatedReply : public ::testing::TestWithParam<TDuplicateCase> {};

TEST_P(UploadDuplicatedReply, NeverStandsForTheNextBlocksReply)
{
    const TDuplicateCase& param = GetParam();
    TScratchDir dir;
    const Bytes image = Pattern(static_cast<std::size_t>(param.Blocks) * 128 - 7);
    const std::string path = dir.Write("fw.upg", image);
    TDeviceOptions options = DeviceAt(param.Address);
    options.DuplicateBlock = param.Duplicate;
    options.LoseBlock = param.Lose;
    options.Delay = 20ms;  // a block sent on the spare copy would overtake its own answer
    TFakeDevice device(options);
    device.Start();
    TLoader loader(param.Address, 20ms, 400ms);
    // Both copies of the answer are in the link before the next datagram
    // goes out: the device has served everything it got by then.
    loader.Host.OnProcessMessages = [&] {
        if (loader.Sequence.Phase() == TUploadSequence::TPhase::Sending &&
            loader.Sequence.ProgressCount() == param.Duplicate) {
            ASSERT_TRUE(device.Drain());
        }
    };

    loader.Upload(path);
    ASSERT_TRUE(device.Drain());

    const std::vector<TDeviceDatagram> got = device.Datagrams();
    ExpectStopAndWait(got, 0);
    EXPECT_EQ(loader.Sequence.Result().Ending, param.Ending);
    EXPECT_EQ(loader.Sequence.Result().StrayReplies, 1);
    EXPECT_EQ(loader.Host.Progress, param.Progress);
    if (param.Lose == 0) {
        ASSERT_EQ(device.Images().size(), 1u);
        EXPECT_EQ(device.Images()[0].Bytes, PaddedImage(image));
    } else {
        // The lost block was the last datagram: nothing after it, no image.
        EXPECT_TRUE(device.Images().empty());
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(got.back().Lost);
        EXPECT_EQ(got.back().Block, param.Lose);
        EXPECT_EQ(loader.Host.Messages, (Messages{Exclamation, "Time Out", Asterisk}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadDuplicatedReply,
    ::testing::Values(TDuplicateCase{"TheNextBlockLost", 10, 5, 6, TRunEnding::TimeOut, 5, "127.0.24.12"},
                      TDuplicateCase{"NothingLost", 10, 5, 0, TRunEnding::Ok, 10, "127.0.24.13"},
                      TDuplicateCase{"BeforeTheEnd", 3, 3, 0, TRunEnding::Ok, 3, "127.0.24.14"}),
    [](const auto& info) { return std::string(info.param.Name); });

// --- The package file ---

TEST(UploadFile, ThatCannotBeOpenedSendsNothingAndTheNextRunWorks)
{
    TScratchDir dir;
    const Bytes image = Pattern(200);
    const std::string path = dir.Write("fw.upg", image);
    TFakeDevice device(DeviceAt("127.0.3.50"));
    device.Start();
    TLoader loader("127.0.3.50");

    loader.Upload(dir.Path() + "/missing.upg");
    EXPECT_EQ(loader.Host.Messages, (Messages{"Could Not Open File", Asterisk}));

    // Held by another opener.
    const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    loader.Host.ClearRecord();
    loader.Upload(path);
    EXPECT_EQ(loader.Host.Messages, (Messages{"Could Not Open File", Asterisk}));
    EXPECT_TRUE(loader.Host.UploadEnabled);
    EXPECT_FALSE(loader.Link.Active());
    ASSERT_TRUE(device.Drain());
    EXPECT_TRUE(device.Datagrams().empty());
    close(other);

    loader.Host.ClearRecord();
    loader.Upload(path);
    ASSERT_TRUE(device.Drain());
    EXPECT_EQ(Wire(device.Datagrams()), ExpectedWire("kelvo-pass", image));
    EXPECT_EQ(loader.Host.Messages, Messages{Asterisk});
    EXPECT_EQ(loader.Host.Progress, 2);
}

TEST(UploadFile, ThatCannotBeReadEndsTheRunWithoutABlock)
{
    // Reading this process's memory at offset 0 fails: nothing is mapped there.
    TFakeDevice device(DeviceAt("127.0.3.51"));
    device.Start();
    TLoader loader("127.0.3.51");

    loader.Upload("/proc/self/mem");
    ASSERT_TRUE(device.Drain());

    EXPECT_EQ(loader.Host.Messages, (Messages{Exclamation, "Could Not Read File", Asterisk}));
    EXPECT_EQ(device.Datagrams().size(), 1u) << "only the password";
    EXPECT_EQ(loader.Host.Progress, 0);
    EXPECT_TRUE(loader.Host.UploadEnabled);
    EXPECT_FALSE(loader.Link.Active());
    // The clean-up closed the file: it can be locked again.
    EXPECT_TRUE(TFileHandle::OpenRead("/proc/self/mem").Valid());
}

// A writer that does not lock changes the package while block 2 waits for its
// answer. Whatever it did, the run must not end as if the image had been sent
// whole: no block after the change, no end datagram.
TEST(UploadFile, ChangedDuringTheRunEndsItAsAFailedRead)
{
    const struct {
        const char* Change;
        std::function<void(int Fd)> Apply;
    } cases[] = {
        {"cut at a block's end", [](int fd) { ASSERT_EQ(ftruncate(fd, 256), 0); }},
        {"cut inside a block", [](int fd) { ASSERT_EQ(ftruncate(fd, 300), 0); }},
        {"cut to nothing", [](int fd) { ASSERT_EQ(ftruncate(fd, 0), 0); }},
        {"grown", [](int fd) { ASSERT_EQ(pwrite(fd, "more", 4, 1000), 4); }},
        {"rewritten in place, same size",
         [](int fd) {
             ASSERT_EQ(pwrite(fd, "new!", 4, 600), 4);
             // Two writes within one tick of the kernel's clock may share a
             // time: make the new time plainly later.
             const timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 60, 0}};
             ASSERT_EQ(futimens(fd, later), 0);
         }},
    };
    for (const auto& c : cases) {
        TScratchDir dir;
        const Bytes image = Pattern(1000);
        const std::string path = dir.Write("fw.upg", image);
        // A fresh device each time: the one before still waits for the rest
        // of the upload that was cut short.
        TFakeDevice device(DeviceAt("127.0.10.1"));
        device.Start();
        TLoader loader("127.0.10.1");
        loader.Host.OnProgress = [&](int position) {
            if (position != 2)
                return;
            const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            c.Apply(writer);
            close(writer);
        };

        loader.Upload(path);
        ASSERT_TRUE(device.Drain());

        EXPECT_EQ(loader.Host.Messages, (Messages{Exclamation, "Could Not Read File", Asterisk})) << c.Change;
        const std::vector<Bytes> whole = ExpectedWire("kelvo-pass", image);
        EXPECT_EQ(Wire(device.Datagrams()), std::vector<Bytes>(whole.begin(), whole.begin() + 3)) << c.Change;
        EXPECT_EQ(loader.Host.Progress, 2);
        EXPECT_TRUE(loader.Host.UploadEnabled);
        EXPECT_FALSE(loader.Link.Active());
    }
}

TEST(UploadFile, NoSelectionOnlyComplains)
{
    TFakeDevice device(DeviceAt("127.0.3.52"));
    device.Start();
    TLoader loader("127.0.3.52");
    loader.Host.Progress = 17;

    loader.Upload(std::nullopt);

    EXPECT_EQ(loader.Host.Messages, (Messages{Exclamation, "No File Selected"}));
    EXPECT_EQ(loader.Host.Progress, 17);
    EXPECT_EQ(loader.Link.Handle(), -1);
    ASSERT_TRUE(device.Drain());
    EXPECT_TRUE(device.Datagrams().empty());
}

// --- Addresses ---

class UploadUnusableAddress : public ::testing::TestWithParam<const char*> {};

TEST_P(UploadUnusableAddress, IsReportedAndNothingReachesThisMachine)
{
    // 0.0.0.0 would reach this machine itself: a device listening on
    // 127.0.0.1 must see nothing.
    TScratchDir dir;
    const std::string path = dir.Write("fw.upg", Pattern(300));
    TFakeDevice catcher(DeviceAt("127.0.0.1"));
    catcher.Start();
    TLoader loader(GetParam(), 20ms, 200ms);

    loader.Upload(path);

    const Messages errors = loader.Host.Errors();
    ASSERT_GE(errors.size(), 3u) << "the connect and the sends report, then the time-out";
    for (std::size_t i = 0; i + 1 < errors.size(); ++i)
        EXPECT_EQ(errors[i], "Error = 89") << i;  // EDESTADDRREQ
    EXPECT_EQ(errors.back(), "Time Out");
    EXPECT_EQ(loader.Host.Messages.back(), Asterisk);
    ASSERT_TRUE(catcher.Drain());
    EXPECT_TRUE(catcher.Datagrams().empty());
}

INSTANTIATE_TEST_SUITE_P(Addresses, UploadUnusableAddress,
                         ::testing::Values("", "0.0.0.0", "0", "255.255.255.255", "1.2.3.256"),
                         [](const auto& info) {
                             std::string name;
                             for (const char* c = info.param; *c; ++c)
                                 name += (*c >= '0' && *c <= '9') ? *c : '_';
                             return "Address" + name;
                         });

TEST(UploadAddress, WhereNothingListensReportsTheRefusal)
{
    TScratchDir dir;
    const std::string path = dir.Write("fw.upg", Pattern(300));
    TLoader loader("127.0.3.60", 20ms, 300ms);

    loader.Upload(path);

    const Messages errors = loader.Host.Errors();
    ASSERT_GE(errors.size(), 2u);
    for (std::size_t i = 0; i + 1 < errors.size(); ++i)
        EXPECT_EQ(errors[i], "Error = 111") << i;  // ECONNREFUSED
    EXPECT_EQ(errors.back(), "Time Out");
}

TEST(UploadAddress, ThatCouldNotBeReadEndsTheRunWithTheCleanUp)
{
    // The window's address field held pasted text: the error is told as the
    // first step ends the run.
    TScratchDir dir;
    const std::string path = dir.Write("fw.upg", Pattern(300));
    TFakeDevice device(DeviceAt("127.0.3.61"));
    device.Start();
    TLoader loader("127.0.3.61", 20ms, 300ms);
    loader.Host.AddressError = "'x1' is not a valid integer value";
    TUploadRequest request = loader.Request(path);
    request.AddressRefused = true;
    bool openDuringTheRun = false;
    loader.Host.OnProcessMessages = [&] { openDuringTheRun = !TFileHandle::OpenRead(path).Valid(); };

    loader.Sequence.Upload(request);

    EXPECT_TRUE(openDuringTheRun) << "the file is open when the address is read";
    EXPECT_EQ(loader.Host.Messages, (Messages{"'x1' is not a valid integer value", Asterisk}));
    EXPECT_EQ(loader.Sequence.Result().Ending, TRunEnding::AddressRefused);
    EXPECT_TRUE(loader.Host.UploadEnabled);
    EXPECT_FALSE(loader.Sequence.Running());
    EXPECT_FALSE(loader.Link.Active());
    EXPECT_TRUE(TFileHandle::OpenRead(path).Valid()) << "the package file must be closed";
    ASSERT_TRUE(device.Drain());
    EXPECT_TRUE(device.Datagrams().empty());
}

// --- Many runs ---

int OpenDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++count;
        closedir(dir);
    }
    return count;
}

TEST(UploadRuns, TwoHundredInARowLeaveNoDescriptorOpen)
{
    TScratchDir dir;
    const Bytes image = Pattern(130);
    const std::string path = dir.Write("fw.upg", image);
    TFakeDevice device(DeviceAt("127.0.3.70"));
    device.Start();
    TLoader loader("127.0.3.70", 1ms);
    loader.Upload(path);  // anything opened once for good is opened now
    const int before = OpenDescriptors();

    for (int run = 0; run < 200; ++run)
        loader.Upload(path);

    EXPECT_EQ(OpenDescriptors(), before);
    ASSERT_TRUE(device.Drain());
    const std::vector<TDeviceImage> images = device.Images();
    ASSERT_EQ(images.size(), 201u);
    for (const TDeviceImage& received : images)
        EXPECT_EQ(Bytes(received.Bytes.begin(), received.Bytes.begin() + 130), image);
}

// --- The protocol's waits, on the run's clock ---
// The window's, kelvo-upload's and the Ansible module's tests measure them
// on real time at the device; here they pass on a clock of the test's own.

TEST(ProtocolWaits, EveryRunWaitsTheFull7000MsAfterThePassword)
{
    TScratchDir dir;
    const std::string path = dir.Write("fw.upg", Pattern(200));
    TFakeDevice device(DeviceAt("127.0.3.80"));
    device.Start();
    TFakeClock clock;
    clock.BeforeSleep = [&] { ASSERT_TRUE(device.Drain()); };
    TLoader loader("127.0.3.80", Protocol::PasswordWait, Protocol::ReplyTimeout, Protocol::SettleTime, &clock);
    TRecordingHost& host = loader.Host;
    std::vector<TClock::TimePoint> sent;  // the clock as each block left
    host.OnProgress = [&](int) { sent.push_back(clock.Time); };

    for (int run = 1; run <= 2; ++run) {
        device.Clear();
        sent.clear();
        const TClock::TimePoint begun = clock.Time;
        loader.Upload(path);
        ASSERT_TRUE(device.Drain());
        const std::vector<TDeviceDatagram> got = device.Datagrams();
        ASSERT_EQ(got.size(), 4u) << "run " << run;
        EXPECT_EQ(Wire(got), ExpectedWire(loader.Password, Pattern(200))) << "run " << run;
        // The bar's reset, then the answers to blocks 1 and 2: block 1 went
        // out the whole password wait after the password, and no later.
        ASSERT_EQ(sent.size(), 3u) << "run " << run;
        EXPECT_EQ(sent[1] - begun, Protocol::PasswordWait) << "run " << run;
        EXPECT_EQ(clock.Time - begun, Protocol::PasswordWait + 2 * Protocol::SettleTime) << "run " << run;
        EXPECT_EQ(host.Messages, Messages{Asterisk});
        host.ClearRecord();
    }
}

TEST(ProtocolWaits, NoAnswerForFiveSecondsIsATimeOut)
{
    TScratchDir dir;
    const std::string path = dir.Write("fw.upg", Pattern(200));
    TDeviceOptions options = DeviceAt("127.0.3.81");
    options.Fault = TDeviceFault::Silent;
    TFakeDevice device(options);
    device.Start();
    TFakeClock clock;
    clock.BeforeSleep = [&] { ASSERT_TRUE(device.Drain()); };
    TLoader loader("127.0.3.81", Protocol::PasswordWait, Protocol::ReplyTimeout, Protocol::SettleTime, &clock);
    TRecordingHost& host = loader.Host;
    const TClock::TimePoint begun = clock.Time;
    TClock::TimePoint shown{};
    host.OnShowError = [&](const std::string&) { shown = clock.Time; };

    loader.Upload(path);
    ASSERT_TRUE(device.Drain());

    const std::vector<TDeviceDatagram> got = device.Datagrams();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(shown - begun, Protocol::PasswordWait + Protocol::ReplyTimeout)
        << "the box comes the whole 5 s after block 1 left, and no later";
    EXPECT_EQ(host.Messages, (Messages{Exclamation, "Time Out", Asterisk}));
    EXPECT_EQ(host.Progress, 0);
}

}  // namespace
