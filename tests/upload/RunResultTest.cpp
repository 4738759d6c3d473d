// SPDX-License-Identifier: GPL-3.0-or-later
// How runs end, as the typed result tells it, and the run driven pass by
// pass from outside (begin, one pass, what it waits for), as kelvo-upload
// drives it. Fake devices on 127.0.31.60 to 127.0.31.69.
#include "tests/upload/UploadTestSupport.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>

using namespace KelvoUpload;
using namespace std::chrono_literals;
using namespace UploadTest;

namespace {

const std::string Asterisk = TRecordingHost::AsteriskMark;
const std::string Exclamation = TRecordingHost::ExclamationMark;

struct TEndingCase {
    const char* Name;
    const char* Address;
    std::size_t Size;  // of the package; 0 with NoFile: no package at all
    TDeviceFault Fault = TDeviceFault::None;
    int FaultBlock = 1;
    TRunEnding Ending = TRunEnding::Ok;
    int Blocks = 0;
    bool EndDatagram = false;
    std::vector<int> SocketErrorKinds;  // the distinct errors, in order
};

void PrintTo(const TEndingCase& c, std::ostream* out) { *out << c.Name; }

class RunResultEnding : public ::testing::TestWithParam<TEndingCase> {};

TEST_P(RunResultEnding, TellsHowTheWindowsRunEnded)
{
    const TEndingCase& c = GetParam();
    TScratchDir dir;
    const std::string path = dir.Write("fw.upg", Pattern(c.Size));
    TDeviceOptions options = DeviceAt(c.Address);
    options.Fault = c.Fault;
    options.FaultBlock = c.FaultBlock;
    TFakeDevice device(options);
    device.Start();
    TLoader loader(c.Address, 20ms, 300ms);

    loader.Upload(path);
    ASSERT_TRUE(device.Drain());

    const TRunResult& result = loader.Sequence.Result();
    EXPECT_EQ(result.Ending, c.Ending);
    EXPECT_EQ(result.BlocksAnswered, c.Blocks);
    EXPECT_EQ(result.BlocksAnswered, loader.Host.Progress) << "the bar and the result count alike";
    EXPECT_EQ(result.EndDatagramSent, c.EndDatagram);
    std::vector<int> kinds;
    for (const int error : result.SocketErrors)
        if (kinds.empty() || kinds.back() != error)
            kinds.push_back(error);
    EXPECT_EQ(kinds, c.SocketErrorKinds);
    EXPECT_EQ(result.SocketErrors.size(), loader.Host.Errors().size() - (c.Ending == TRunEnding::Ok ? 0 : 1))
        << "one entry for every \"Error = N\" box";
    EXPECT_FALSE(loader.Sequence.Running());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RunResultEnding,
    ::testing::Values(
        TEndingCase{"WithTheEndDatagram", "127.0.31.60", 300, TDeviceFault::None, 1, TRunEnding::Ok, 3, true, {}},
        TEndingCase{"AfterBlock256", "127.0.31.61", 32768, TDeviceFault::None, 1, TRunEnding::Ok, 256, false, {}},
        TEndingCase{"EmptyImage", "127.0.31.62", 0, TDeviceFault::None, 1, TRunEnding::Ok, 0, true, {}},
        TEndingCase{"InvalidAck", "127.0.31.63", 1000, TDeviceFault::WrongByte, 3, TRunEnding::InvalidAck, 3, false, {}},
        TEndingCase{"Silence", "127.0.31.64", 1000, TDeviceFault::Silent, 2, TRunEnding::TimeOut, 1, false, {}},
        TEndingCase{"LongAnswer", "127.0.31.65", 1000, TDeviceFault::TwoBytes, 1, TRunEnding::TimeOut, 0, false,
                    {EMSGSIZE}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(RunResult, EveryEndingHasTheNameReportsAndTheHistoryStoreAndItsCause)
{
    // The result names are stored in histories and read by scripts: they
    // never change. The cause names tell every ending apart.
    struct TNames {
        TRunEnding Ending;
        std::string_view Result, Cause;
    };
    const std::vector<TNames> names = {
        {TRunEnding::Running, "unknown", "unknown"},
        {TRunEnding::Ok, "ok", "ok"},
        {TRunEnding::InvalidAck, "invalid-ack", "invalid-ack"},
        {TRunEnding::TimeOut, "time-out", "time-out"},
        {TRunEnding::OpenFailed, "error", "open-failed"},
        {TRunEnding::ReadFailed, "error", "read-failed"},
        {TRunEnding::AddressRefused, "error", "address-refused"},
        {TRunEnding::NoLink, "error", "no-link"},
        {TRunEnding::SocketError, "error", "socket-error"},
        {TRunEnding::Interrupted, "interrupted", "interrupted"},
        {TRunEnding::Skipped, "skipped", "skipped"},
        {TRunEnding::NotStarted, "not-started", "not-started"},
        {TRunEnding::NotReached, "not-started", "not-reached"},
        {TRunEnding::NoFileSelected, "not-started", "no-file-selected"},
    };
    ASSERT_EQ(names.size(), RunEnding::Count);
    std::set<std::string_view> causes;
    for (const TNames& n : names) {
        EXPECT_EQ(EndingName(n.Ending), n.Result);
        EXPECT_EQ(CauseName(n.Ending), n.Cause);
        EXPECT_EQ(IsError(n.Ending), n.Result == "error") << n.Cause;
        causes.insert(CauseName(n.Ending));
    }
    EXPECT_EQ(causes.size(), RunEnding::Count) << "no two endings share a cause";
}

TEST(RunResult, NoFileAndAFileThatCannotBeOpened)
{
    TLoader loader("127.0.31.66");
    loader.Upload(std::nullopt);
    EXPECT_EQ(loader.Sequence.Result().Ending, TRunEnding::NoFileSelected);

    TScratchDir dir;
    loader.Upload(dir.File("missing.upg"));
    const TRunResult& result = loader.Sequence.Result();
    EXPECT_EQ(result.Ending, TRunEnding::OpenFailed);
    EXPECT_EQ(result.OpenError, ENOENT);
    EXPECT_EQ(result.BlocksAnswered, 0);
    EXPECT_TRUE(result.SocketErrors.empty());
}

// How a driver speaks of the link in its passes: not at all; as the
// many-run loop does, quiet after a wait on the link that ended at its
// deadline without it readable; or quiet in every pass, true or not.
enum class TQuiet { Never, WhenTimedOut, Always };

// Drives a run as a loop of its own does: a pass whenever WaitingFor says,
// sleeping in poll() otherwise.
struct TDriven {
    explicit TDriven(const std::string& Address, std::chrono::microseconds Settle = Protocol::SettleTime,
                     TQuiet Quiet = TQuiet::Never)
        : Loader(Address, 50ms, 300ms, Settle), Quiet(Quiet)
    {
    }
    TLoader Loader;
    TQuiet Quiet;
    std::vector<TUploadSequence::TWait> Waits;  // every wait that was not Now

    void PassUntil(const std::function<bool()>& Done)
    {
        TUploadSequence& run = Loader.Sequence;
        while (run.Running() && !Done()) {
            const TUploadSequence::TWait wait = run.WaitingFor();
            bool quiet = Quiet == TQuiet::Always;
            if (!wait.Now) {
                Waits.push_back(wait);
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(wait.Deadline - std::chrono::steady_clock::now());
                pollfd watched{wait.Fd, POLLIN, 0};
                const int ready = poll(wait.Fd >= 0 ? &watched : nullptr, wait.Fd >= 0 ? 1 : 0,
                                       std::max<int>(0, static_cast<int>(left.count())));
                quiet = quiet || (Quiet == TQuiet::WhenTimedOut && wait.Fd >= 0 && ready == 0);
            }
            run.Pass(quiet);
        }
    }
};

TEST(RunDrivenFromOutside, SendsTheImageFromMemoryAndSaysWhatItWaitsFor)
{
    TFakeDevice device(DeviceAt("127.0.31.67"));
    device.Start();
    const Bytes image = Pattern(700, 67);
    TDriven driven("127.0.31.67");
    TUploadSequence& run = driven.Loader.Sequence;
    const auto begun = std::chrono::steady_clock::now();
    TUploadRequest request = driven.Loader.Request(std::nullopt);
    request.Image = image;
    ASSERT_TRUE(run.Begin(request));
    EXPECT_FALSE(run.Begin(request)) << "one run at a time";
    EXPECT_TRUE(run.WaitingFor().Now);
    driven.PassUntil([] { return false; });
    ASSERT_TRUE(device.Drain());

    EXPECT_EQ(Wire(device.Datagrams()), ExpectedWire("kelvo-pass", image));
    ExpectStopAndWait(device.Datagrams());
    const TRunResult& result = run.Result();
    EXPECT_EQ(result.Ending, TRunEnding::Ok);
    EXPECT_EQ(result.BlocksAnswered, 6);
    EXPECT_TRUE(result.EndDatagramSent);
    EXPECT_EQ(driven.Loader.Host.Messages, (std::vector<std::string>{Asterisk}));

    // First the password wait, due the whole wait after the password.
    ASSERT_FALSE(driven.Waits.empty());
    const TUploadSequence::TWait& first = driven.Waits.front();
    EXPECT_EQ(first.Fd, -1) << "the link is not looked at during the password wait";
    EXPECT_GE(first.Deadline, begun + 50ms);
    // Then only reply waits: on the link, until the reply time-out.
    for (std::size_t i = 1; i < driven.Waits.size(); ++i) {
        if (driven.Waits[i].Deadline == first.Deadline)
            continue;  // the same password wait, woken early
        EXPECT_GE(driven.Waits[i].Fd, 0) << i;
    }
    EXPECT_FALSE(run.WaitingFor().Now) << "an ended run waits for nothing";
}

// A copy of block 2's answer, block 3 lost. A driver's word that the link
// is quiet stands for the look before block 3 only when its wait watched
// the link all through the settle time: the copy is dropped however the
// driver speaks, and the run ends "Time Out" with block 3 missing.
TEST(RunDrivenFromOutside, TheLinkIsTakenForQuietOnlyAfterAWatchedSettleTime)
{
    struct TCase {
        const char* Name;
        std::chrono::microseconds Settle;
        std::optional<std::chrono::microseconds> CopyDelay;  // none: with its original
        TQuiet Quiet;
        const char* Address;
    };
    for (const TCase& c : {TCase{"no settle, always quiet", 0us, std::nullopt, TQuiet::Always, "127.0.31.70"},
                           TCase{"settle over before a wait", 1us, std::nullopt, TQuiet::Always, "127.0.31.71"},
                           TCase{"copy 10 ms later", 50ms, 10ms, TQuiet::WhenTimedOut, "127.0.31.72"}}) {
        SCOPED_TRACE(c.Name);
        TDeviceOptions options = DeviceAt(c.Address);
        options.DuplicateBlock = 2;
        options.DuplicateDelay = c.CopyDelay;
        options.LoseBlock = 3;
        TFakeDevice device(options);
        device.Start();
        TDriven driven(c.Address, c.Settle, c.Quiet);
        TUploadSequence& run = driven.Loader.Sequence;
        TUploadRequest request = driven.Loader.Request(std::nullopt);
        const Bytes image = Pattern(5 * 128, 70);
        request.Image = image;
        ASSERT_TRUE(run.Begin(request));
        // Both copies are in the link before the run goes on from block 2's
        // reply, unless the copy is meant to come later.
        driven.PassUntil([&] { return driven.Loader.Host.Progress == 2; });
        if (!c.CopyDelay) {
            ASSERT_TRUE(device.Drain());
        }
        driven.PassUntil([] { return false; });
        ASSERT_TRUE(device.Drain());

        EXPECT_EQ(run.Result().Ending, TRunEnding::TimeOut);
        EXPECT_EQ(run.Result().StrayReplies, 1);
        EXPECT_EQ(run.Result().BlocksAnswered, 2);
        const std::vector<TDeviceDatagram> got = device.Datagrams();
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(got.back().Lost) << "nothing went out after the lost block";
    }
}

// A clock a test moves on by hand.
struct TManualClock : TClock {
    TimePoint Time{std::chrono::hours(1)};
    TimePoint Now() const override { return Time; }
};

// The run's waits are on its own clock: the full 7000 ms password wait and
// 5 s reply time-out pass as that clock is moved on, with no real wait.
TEST(RunDrivenFromOutside, WaitsOnTheClockItIsGiven)
{
    const auto device = Device("127.0.31.73", TDeviceFault::Silent, 1);
    TManualClock clock;
    TRecordingHost host;
    TUdpLink link;
    TUploadSequence run(host, link, Protocol::PasswordWait, Protocol::ReplyTimeout, Protocol::SettleTime, clock);
    TUploadRequest request;
    request.Address = Sockets::ParseAddress("127.0.31.73");
    request.Password = "kelvo-pass";
    const Bytes image = Pattern(300, 73);
    request.Image = image;
    const TClock::TimePoint begun = clock.Time;
    ASSERT_TRUE(run.Begin(request));
    std::vector<TClock::TimePoint> deadlines;
    while (run.Running()) {
        const TUploadSequence::TWait wait = run.WaitingFor();
        if (!wait.Now) {
            // Whatever the link brings comes now or never (the device is
            // silent at block 1): then the clock jumps to the deadline.
            ASSERT_TRUE(device->Drain());
            deadlines.push_back(wait.Deadline);
            clock.Time = std::max(clock.Time, wait.Deadline);
        }
        run.Pass();
    }
    ASSERT_TRUE(device->Drain());
    EXPECT_EQ(run.Result().Ending, TRunEnding::TimeOut);
    EXPECT_EQ(Wire(device->Datagrams()), (std::vector<Bytes>{ExpectedWire("kelvo-pass", image)[0],
                                                            ExpectedWire("kelvo-pass", image)[1]}));
    ASSERT_EQ(deadlines.size(), 2u) << "the password wait and the reply wait";
    EXPECT_EQ(deadlines[0], begun + Protocol::PasswordWait);
    EXPECT_EQ(deadlines[1], begun + Protocol::PasswordWait + Protocol::ReplyTimeout);
    EXPECT_EQ(host.Messages, (std::vector<std::string>{Exclamation, "Time Out", Asterisk}));
}

TEST(RunDrivenFromOutside, StopEndsTheRunWithItsCleanUp)
{
    TFakeDevice device(DeviceAt("127.0.31.68"));
    device.Start();
    const Bytes image = Pattern(1000, 68);
    TDriven driven("127.0.31.68");
    TUploadSequence& run = driven.Loader.Sequence;
    TUploadRequest request = driven.Loader.Request(std::nullopt);
    request.Image = image;
    ASSERT_TRUE(run.Begin(request));
    driven.PassUntil([&] { return run.Phase() == TUploadSequence::TPhase::PasswordWait; });
    ASSERT_TRUE(run.Running());
    ASSERT_TRUE(driven.Loader.Link.Active());

    run.Stop();
    EXPECT_FALSE(run.Running());
    EXPECT_EQ(run.Result().Ending, TRunEnding::Interrupted);
    EXPECT_FALSE(driven.Loader.Link.Active());
    EXPECT_TRUE(driven.Loader.Host.UploadEnabled);
    EXPECT_EQ(driven.Loader.Host.Messages, (std::vector<std::string>{Asterisk}));
    ASSERT_TRUE(device.Drain());
    ASSERT_EQ(device.Datagrams().size(), 1u) << "the password, and nothing after the stop";
}

}  // namespace
