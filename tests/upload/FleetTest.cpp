// SPDX-License-Identifier: GPL-3.0-or-later
// The many-run loop driven directly: each run keeps its own waits, and the
// start gate decides which devices start; several loops share one gate
// and one observer's thread. Fake devices on 127.0.33.x and 127.0.52.x.
#include "tests/upload/FakeTime.h"
#include "tests/upload/UploadTestSupport.h"
#include "upload/Fleet.h"
#include "upload/FleetLoops.h"

#include <thread>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <map>

using namespace KelvoUpload;
using namespace std::chrono_literals;
using namespace UploadTest;

namespace {

// Records when each device's run ended, on the wall clock the device
// stamps its arrivals with.
struct TEndings : TFleetObserver {
    std::map<std::string, std::chrono::system_clock::time_point> At;
    std::map<std::string, TRunEnding> Result;
    void Started(const std::string&, int) override {}
    void PasswordSent(const std::string&, int) override {}
    void SocketError(const std::string&, int, int) override {}
    void RunEnded(const std::string& Address, int, const TOutcome& Outcome, bool) override
    {
        At[Address] = std::chrono::system_clock::now();
        Result[Address] = Outcome.Ending;
    }
};

TEST(Fleet, EachRunTimesOutOnItsOwnReplyTime)
{
    // A reply time far shorter than the device's 5 s: the loop must wake
    // for it, not for the protocol's default. On a clock of the test's
    // own, the run ends exactly when its reply time after block 1 is over.
    const auto device = Device("127.0.33.1", TDeviceFault::Silent, 1);
    const Bytes image = Pattern(300);
    TFakeClock clock;
    clock.BeforeSleep = [&] { ASSERT_TRUE(device->Drain()); };
    const TClock::TimePoint begun = clock.Time;
    TFleetSettings settings;
    settings.Time = &clock;
    settings.ReplyTimeout = 300ms;
    struct TEndedAt : TEndings {
        const TFakeClock* Clock = nullptr;
        TClock::TimePoint When{};
        void RunEnded(const std::string& Address, int Attempt, const TOutcome& Outcome, bool Retry) override
        {
            TEndings::RunEnded(Address, Attempt, Outcome, Retry);
            When = Clock->Time;
        }
    } endings;
    endings.Clock = &clock;
    TFleet fleet({"127.0.33.1"}, image, settings, endings, -1);

    ASSERT_TRUE(fleet.Run(nullptr, 0ms));
    ASSERT_TRUE(device->Drain());

    const std::vector<TDeviceDatagram> got = device->Datagrams();
    ASSERT_EQ(got.size(), 2u) << "the password and block 1";
    EXPECT_EQ(endings.Result["127.0.33.1"], TRunEnding::TimeOut);
    EXPECT_EQ(endings.When, begun + Protocol::PasswordWait + 300ms)
        << "the full password wait, then the run's own reply time, not the protocol's 5 s";
    EXPECT_EQ(fleet.Results()[0].Last.Seconds, std::chrono::duration<double>(Protocol::PasswordWait + 300ms).count());
}

// Runs on links of the test's own and its clock: no network, no waits.
struct TScriptedFleet {
    TFakeClock Clock;
    // What each link sent, in the order the runs made them; a link goes
    // with its run.
    std::deque<std::vector<std::string>> Sent;
    std::function<void(TScriptedLink&)> Shape;
    TFleetSettings Settings()
    {
        TFleetSettings settings;
        settings.Time = &Clock;
        settings.MakeLink = [this] {
            // Every datagram is accepted with an ACK, the password too.
            auto link = std::make_unique<TScriptedLink>(
                [](const std::string&, int) { return std::optional<std::string>(std::string(1, '\x06')); });
            if (Shape)
                Shape(*link);
            link->Record = &Sent.emplace_back();
            return std::unique_ptr<TLink>(std::move(link));
        };
        return settings;
    }
};

// Records the events of each run in order, with the clock's time.
struct TEventLog : TFleetObserver {
    const TFakeClock* Clock = nullptr;
    std::vector<std::string> Events;
    std::vector<TOutcome> Outcomes;
    std::vector<TClock::TimePoint> StartedAt;
    void Started(const std::string& Address, int Attempt) override
    {
        Events.push_back("start " + Address + " #" + std::to_string(Attempt));
        StartedAt.push_back(Clock->Time);
    }
    void PasswordSent(const std::string& Address, int) override { Events.push_back("password " + Address); }
    void SocketError(const std::string& Address, int, int Errno) override
    {
        Events.push_back("error " + Address + " " + std::to_string(Errno));
    }
    void RunEnded(const std::string& Address, int Attempt, const TOutcome& Outcome, bool Retry) override
    {
        Events.push_back(std::string("end ") + Address + " #" + std::to_string(Attempt) + " " + std::string(CauseName(Outcome.Ending)) +
                         (Retry ? " retry" : ""));
        Outcomes.push_back(Outcome);
    }
};

TEST(Fleet, ARunWithoutALinkWaitsForARunInFlightAsTheSameTry)
{
    // The second run cannot get a socket (the host is out of descriptors):
    // nothing goes out for it, and it starts again once the first has
    // ended, as the same try.
    TScriptedFleet scripted;
    int made = 0;
    scripted.Shape = [&](TScriptedLink& Link) {
        if (++made == 2)
            Link.OpenError = EMFILE;
    };
    TFleetSettings settings = scripted.Settings();
    settings.Parallel = 2;
    TEventLog log;
    log.Clock = &scripted.Clock;
    const Bytes image = Pattern(3 * 128);
    TFleet fleet({"127.0.33.7", "127.0.33.8"}, image, settings, log, -1);

    ASSERT_TRUE(fleet.Run(nullptr, 0ms));

    EXPECT_EQ(log.Events, (std::vector<std::string>{
                              "start 127.0.33.7 #1", "start 127.0.33.8 #1", "password 127.0.33.7",
                              "error 127.0.33.8 " + std::to_string(EMFILE),
                              "error 127.0.33.8 " + std::to_string(ENOTSOCK),  // the password's send
                              "end 127.0.33.8 #1 no-link retry",
                              "end 127.0.33.7 #1 ok", "start 127.0.33.8 #1", "password 127.0.33.8",
                              "end 127.0.33.8 #1 ok"}));
    ASSERT_EQ(scripted.Sent.size(), 3u);
    EXPECT_TRUE(scripted.Sent[1].empty()) << "nothing went out without a link";
    for (const std::size_t run : {0u, 2u})
        EXPECT_EQ(scripted.Sent[run].size(), 1u + 3u + 1u) << "the password, three blocks and the end";
    const std::vector<TDeviceView> results = fleet.Results();
    EXPECT_EQ(results[0].Last.Ending, TRunEnding::Ok);
    EXPECT_EQ(results[1].Last.Ending, TRunEnding::Ok);
    EXPECT_EQ(results[1].Attempt, 1);
    // The two full runs, one after the other: each the whole password wait
    // and a settle time after each block's answer, on the clock alone.
    EXPECT_EQ(scripted.Clock.Time - log.StartedAt.front(), 2 * (Protocol::PasswordWait + 3 * Protocol::SettleTime));
}

TEST(Fleet, ARetryPausesItsDelayAfterTheFailedRun)
{
    // The device leaves block 2 of the first run unanswered; the retry
    // starts the whole pause after that run's time-out, and succeeds.
    TScriptedFleet scripted;
    int made = 0;
    scripted.Shape = [&](TScriptedLink& Link) {
        if (++made == 1)
            Link.Answer = [](const std::string&, int Index) {
                return Index == 2 ? std::nullopt : std::optional<std::string>(std::string(1, '\x06'));
            };
    };
    TFleetSettings settings = scripted.Settings();
    settings.Retries = 1;
    settings.RetryDelay = 10s;
    TEventLog log;
    log.Clock = &scripted.Clock;
    const Bytes image = Pattern(3 * 128);
    TFleet fleet({"127.0.33.9"}, image, settings, log, -1);

    ASSERT_TRUE(fleet.Run(nullptr, 0ms));

    EXPECT_EQ(log.Events,
              (std::vector<std::string>{"start 127.0.33.9 #1", "password 127.0.33.9", "end 127.0.33.9 #1 time-out retry",
                                        "start 127.0.33.9 #2", "password 127.0.33.9", "end 127.0.33.9 #2 ok"}));
    ASSERT_EQ(log.StartedAt.size(), 2u);
    EXPECT_EQ(log.StartedAt[1] - log.StartedAt[0],
              Protocol::PasswordWait + Protocol::SettleTime + Protocol::ReplyTimeout + 10s)
        << "the first run's password wait, block 1's answer and settle time, block 2's whole reply time; "
           "then the pause";
    EXPECT_EQ(log.Outcomes[0].Blocks, 1);
}

// Starts devices by a plan: one skipped, one held back for good.
struct TPlanGate : TStartGate {
    std::vector<std::size_t> Done;
    bool Skipped(std::size_t Index, std::string& Why) const override
    {
        Why = "skipped by plan";
        return Index == 1;
    }
    TAnswer FirstRun(std::size_t Index, std::string& Why) override
    {
        Why = "held back by plan";
        return Index == 2 ? TAnswer::Never : TAnswer::Start;
    }
    bool MayRetry() const override { return true; }
    void Finished(std::size_t Index, bool Ok) override
    {
        EXPECT_TRUE(Ok) << Index;
        Done.push_back(Index);
    }
};

TEST(Fleet, StartsWhatItsGateAllows)
{
    TFakeDevice first(DeviceAt("127.0.33.2")), skipped(DeviceAt("127.0.33.3")), held(DeviceAt("127.0.33.4"));
    for (TFakeDevice* device : {&first, &skipped, &held})
        device->Start();
    const Bytes image = Pattern(200);
    TFleetSettings settings;
    settings.Wait = 20ms;
    TEndings endings;
    TPlanGate gate;
    TFleet fleet({"127.0.33.2", "127.0.33.3", "127.0.33.4"}, image, settings, endings, -1, &gate);

    ASSERT_TRUE(fleet.Run(nullptr, 0ms));

    const std::vector<TDeviceView> results = fleet.Results();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].Last.Ending, TRunEnding::Ok);
    EXPECT_EQ(results[1].Last.Ending, TRunEnding::Skipped);
    EXPECT_EQ(results[1].Last.Message, "skipped by plan");
    EXPECT_EQ(results[2].Last.Ending, TRunEnding::NotStarted);
    EXPECT_EQ(results[2].Last.Message, "held back by plan");
    EXPECT_EQ(gate.Done, std::vector<std::size_t>{0});
    for (TFakeDevice* device : {&first, &skipped, &held})
        ASSERT_TRUE(device->Drain());
    EXPECT_EQ(Wire(first.Datagrams()), ExpectedWire("", image));
    EXPECT_TRUE(skipped.Datagrams().empty());
    EXPECT_TRUE(held.Datagrams().empty());
}

// Counts each device's events and notes any that came on another thread
// than the one that runs the loops.
struct TOneThreadObserver : TFleetObserver {
    std::thread::id Caller = std::this_thread::get_id();
    bool ElsewhereCalled = false;
    std::map<std::string, int> Starts, Ends;
    void Check() { ElsewhereCalled |= std::this_thread::get_id() != Caller; }
    void Started(const std::string& Address, int) override
    {
        Check();
        ++Starts[Address];
    }
    void PasswordSent(const std::string&, int) override { Check(); }
    void SocketError(const std::string&, int, int) override { Check(); }
    void RunEnded(const std::string& Address, int, const TOutcome&, bool) override
    {
        Check();
        ++Ends[Address];
    }
    void StartsDone() override { Check(); }
};

// Starts device 0 alone (a canary), the others once it is done. OpensAt:
// the rest may start from the question after the one about this device
// on, as when a canary ends on another loop while this one looks down its
// queue (0: only once the canary is done). Notes the order the devices were first
// let start in, and how often each was done.
struct TCanaryGate : TStartGate {
    explicit TCanaryGate(std::size_t OpensAt) : OpensAt(OpensAt) {}
    std::size_t OpensAt;
    bool Open = false;
    std::vector<std::size_t> Order;
    std::map<std::size_t, int> Done;
    bool Skipped(std::size_t, std::string&) const override { return false; }
    TAnswer FirstRun(std::size_t Index, std::string&) override
    {
        const bool open = Open;
        Open |= OpensAt != 0 && Index == OpensAt;
        if (Index > 0 && !open)
            return TAnswer::Wait;
        if (std::find(Order.begin(), Order.end(), Index) == Order.end())
            Order.push_back(Index);
        return TAnswer::Start;
    }
    bool MayRetry() const override { return true; }
    void Finished(std::size_t Index, bool Ok) override
    {
        EXPECT_TRUE(Ok) << Index;
        Open |= Index == 0;
        ++Done[Index];
    }
};

// Three loops over 192 devices: the canary alone first (the loops without
// it wait for it rather than end), then the rest in their order even when
// the gate opens in the middle of a loop's look down its queue; each device
// on one loop once; the observer hears everything on the caller's thread
// alone.
TEST(Fleet, LoopsShareOneGateAndOneObserverThread)
{
    constexpr int Count = 192;
    std::vector<std::string> addresses;
    std::vector<std::unique_ptr<TFakeDevice>> devices;
    for (int i = 0; i < Count; ++i) {
        addresses.push_back("127.0.52." + std::to_string(i + 1));
        devices.push_back(Device(addresses.back()));
    }
    const Bytes image = Pattern(300, 7);
    for (const std::size_t opensAt : {std::size_t{0}, std::size_t{60}}) {
        SCOPED_TRACE(opensAt == 0 ? "opened by the canary's end" : "opened in the middle of a look");
        for (const auto& device : devices)
            device->Clear();
        TFleetSettings settings;
        settings.Wait = 20ms;
        // Every device answers: the test is about the order of the starts,
        // and a sanitizer's build of 192 devices and 3 loops on a slow
        // machine may take longer than the usual reply time to serve one.
        settings.ReplyTimeout = 120s;
        settings.Parallel = Count;
        TOneThreadObserver observer;
        TCanaryGate gate(opensAt);
        TFleetLoops loops(addresses, image, settings, observer, -1, &gate, FleetLoopsFor(3, Count));

        ASSERT_TRUE(loops.Run(nullptr, 100ms));

        EXPECT_EQ(loops.Loops(), 3);
        EXPECT_FALSE(observer.ElsewhereCalled);
        ASSERT_EQ(gate.Order.size(), static_cast<std::size_t>(Count));
        EXPECT_TRUE(std::is_sorted(gate.Order.begin(), gate.Order.end())) << "the devices start in their order: " << ::testing::PrintToString(gate.Order);
        const std::vector<TDeviceView> results = loops.Results();
        ASSERT_EQ(results.size(), static_cast<std::size_t>(Count));
        for (std::size_t i = 0; i < devices.size(); ++i) {
            EXPECT_EQ(results[i].Last.Ending, TRunEnding::Ok) << addresses[i];
            EXPECT_EQ(observer.Starts[addresses[i]], 1) << addresses[i];
            EXPECT_EQ(observer.Ends[addresses[i]], 1) << addresses[i];
            EXPECT_EQ(gate.Done[i], 1) << addresses[i];
            ASSERT_TRUE(devices[i]->Drain());
            EXPECT_EQ(Wire(devices[i]->Datagrams()), ExpectedWire("", image)) << addresses[i];
        }
    }
}

// A reply the device sent twice, both copies in the link before the loop
// looks at it: the second is dropped before the next block and counted; it
// never stands for that block's reply, lost or not.
struct TFleetDuplicateCase {
    const char* Name;
    int Lose;  // the block lost after the duplicated answer (0: none)
    TRunEnding Ending;
    int Blocks;
    const char* Address;
};

void PrintTo(const TFleetDuplicateCase& c, std::ostream* out) { *out << c.Name << " at " << c.Address; }

class FleetDuplicatedReply : public ::testing::TestWithParam<TFleetDuplicateCase> {};

// Holds the loop before its wait for block 3's answer until the device has
// sent both copies of it: the loop cannot act on the first copy alone.
struct TDuplicateWatch : TFleetObserver {
    const TFleet* Fleet = nullptr;
    std::promise<void> Answered;
    bool Waited = false;
    std::vector<TOutcome> Ended;
    void Started(const std::string&, int) override {}
    void PasswordSent(const std::string&, int) override {}
    void SocketError(const std::string&, int, int) override {}
    void RunEnded(const std::string&, int, const TOutcome& Outcome, bool) override { Ended.push_back(Outcome); }
    void Idle() override
    {
        if (Waited || Fleet == nullptr || Fleet->View(0).Blocks != 2)
            return;
        Waited = true;
        EXPECT_EQ(Answered.get_future().wait_for(10s), std::future_status::ready);
    }
};

TEST_P(FleetDuplicatedReply, IsDroppedBeforeTheNextBlock)
{
    const TFleetDuplicateCase& param = GetParam();
    TDeviceOptions options = DeviceAt(param.Address);
    options.DuplicateBlock = 3;
    options.LoseBlock = param.Lose;
    TFakeDevice device(options);
    TDuplicateWatch outcomes;
    device.OnDatagram = [&](const TDeviceDatagram& Datagram) {
        if (Datagram.AnsweredTwice)
            outcomes.Answered.set_value();
    };
    device.Start();
    const Bytes image = Pattern(6 * 128);
    TFleetSettings settings;
    settings.Wait = 20ms;
    settings.ReplyTimeout = 300ms;
    // Block 3 goes out at once after the reply to block 2: the loop's wait
    // after it is the one for block 3's answer.
    settings.Settle = 0us;
    TFleet fleet({param.Address}, image, settings, outcomes, -1);
    outcomes.Fleet = &fleet;

    ASSERT_TRUE(fleet.Run(nullptr, 0ms));
    ASSERT_TRUE(device.Drain());
    EXPECT_TRUE(outcomes.Waited);

    ASSERT_EQ(outcomes.Ended.size(), 1u);
    EXPECT_EQ(outcomes.Ended[0].Ending, param.Ending);
    EXPECT_EQ(outcomes.Ended[0].Blocks, param.Blocks);
    EXPECT_EQ(outcomes.Ended[0].StrayReplies, 1);
    const std::vector<TDeviceDatagram> got = device.Datagrams();
    ExpectStopAndWait(got, 0);
    if (param.Lose == 0) {
        EXPECT_EQ(Wire(got), ExpectedWire("", image));
    } else {
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(got.back().Lost) << "nothing went out after the lost block";
        EXPECT_EQ(got.back().Block, param.Lose);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FleetDuplicatedReply,
    ::testing::Values(TFleetDuplicateCase{"NothingLost", 0, TRunEnding::Ok, 6, "127.0.33.5"},
                      TFleetDuplicateCase{"TheNextBlockLost", 4, TRunEnding::TimeOut, 3, "127.0.33.6"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
