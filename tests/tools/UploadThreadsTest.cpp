// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-upload with its runs spread over several threads (--threads): the
// built program against fake devices on 127.0.50.x to 127.0.54.x, checked
// at the devices, in its JSON lines and in its history.
#include "history/History.h"
#include "tests/tools/UploadToolSupport.h"
#include "tests/upload/UploadTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace UploadToolTest;
using KelvoHistory::TAccess;
using KelvoHistory::THistory;
using UploadTest::Bytes;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* Password = "loops";

// Each test has networks of its own from 127.0.Net.1 on, since the tests
// run side by side.
std::vector<std::string> Addresses(int Net, int Count)
{
    return LoopbackAddresses(Net, 1, Count);
}

// A fake device on each address, with the fault FaultOf gives it (none:
// every device answers).
std::vector<std::unique_ptr<TFakeDevice>> Devices(const std::vector<std::string>& Addresses,
                                                  const std::function<TDeviceFault(std::size_t)>& FaultOf = {})
{
    std::vector<std::unique_ptr<TFakeDevice>> devices;
    for (std::size_t i = 0; i < Addresses.size(); ++i)
        devices.push_back(UploadTest::Device(Addresses[i], FaultOf ? FaultOf(i) : TDeviceFault::None));
    return devices;
}

std::vector<std::string> Args(std::vector<std::string> Options, const std::string& Package,
                              const std::vector<std::string>& Addresses)
{
    Options.push_back(Package);
    Options.insert(Options.end(), Addresses.begin(), Addresses.end());
    return Options;
}

// The program's threads that run a loop of uploads, by their name.
int LoopThreads(pid_t Pid)
{
    const std::string tasks = "/proc/" + std::to_string(Pid) + "/task";
    int count = 0;
    if (DIR* dir = opendir(tasks.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
            std::string name;
            count += entry->d_name[0] != '.' && std::getline(comm, name) && name == "kelvo-loop";
        }
        closedir(dir);
    }
    return count;
}

// The most loop threads the program had at once, looked at from now until
// it ends (Limit at most). The program is not reaped meanwhile, so that its
// pid stays its own. Its loops all live from the last one's start until the
// first one's devices are done, a password wait at least.
int PeakLoopThreads(pid_t Pid, std::chrono::seconds Limit)
{
    const auto until = std::chrono::steady_clock::now() + Limit;
    int peak = 0;
    while (true) {
        peak = std::max(peak, LoopThreads(Pid));
        siginfo_t state{};
        if (waitid(P_PID, static_cast<id_t>(Pid), &state, WEXITED | WNOHANG | WNOWAIT) != 0 || state.si_pid == Pid ||
            std::chrono::steady_clock::now() > until)
            return peak;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// Opens the latches (of one count) still shut when it goes, so that no fake
// device is stopped while it waits on one.
struct TOpenAtEnd {
    std::latch& First;
    std::latch& Second;
    ~TOpenAtEnd()
    {
        for (std::latch* latch : {&First, &Second})
            if (!latch->try_wait())
                latch->count_down();
    }
};

std::size_t Occurrences(const std::string& Text, const std::string& Part)
{
    std::size_t count = 0;
    for (std::size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + Part.size()))
        ++count;
    return count;
}

// Waits until every device has had a password; true when they have. A
// device seen once is not looked at again (its record only grows).
bool PasswordsArrived(const std::vector<std::unique_ptr<TFakeDevice>>& Devices)
{
    const auto until = std::chrono::steady_clock::now() + seconds(60);
    std::vector<bool> seen(Devices.size(), false);
    std::size_t count = 0;
    while (count < Devices.size()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
        for (std::size_t i = 0; i < Devices.size(); ++i)
            if (!seen[i] && !Devices[i]->Datagrams().empty()) {
                seen[i] = true;
                ++count;
            }
    }
    return true;
}

std::map<std::string, TJsonObject> Results(const std::vector<TJsonObject>& Lines)
{
    std::map<std::string, TJsonObject> results;
    for (const TJsonObject& line : Events(Lines, "result"))
        results[line.at("device").Text] = line;
    return results;
}

// Each device's events of one kind, counted.
std::map<std::string, int> Count(const std::vector<TJsonObject>& Lines, const std::string& Event)
{
    std::map<std::string, int> counts;
    for (const TJsonObject& line : Events(Lines, Event))
        ++counts[line.at("device").Text];
    return counts;
}

// Every device gets the image exactly; the one writer's JSON lines are all
// whole, each device's events are all there once, and so are its history
// rows. The loops are as many as asked, but never more than one per 64 runs
// at once, each a thread of its own.
TEST(UploadThreads, EveryDeviceExactOverTheLoops)
{
    struct TCase {
        int Asked, Devices, Loops;
    };
    for (const TCase c : {TCase{3, 200, 3}, TCase{4, 130, 2}}) {
        SCOPED_TRACE("--threads " + std::to_string(c.Asked) + ", " + std::to_string(c.Devices) + " devices");
        TScratchDir scratch;
        const Bytes image = UploadTest::Pattern(1500, 31);
        const std::string package = scratch.Write("fw.upg", image);
        const std::string history = scratch.File("h.sqlite3");
        const std::vector<std::string> addresses = Addresses(50, c.Devices);
        const auto devices = Devices(addresses);
        TProgram program(scratch,
                         Args({"--json", "--wait", "1500", "--threads", std::to_string(c.Asked)}, package, addresses),
                         {{"KELVO_PASSWORD", Password}, {"KELVO_HISTORY", history}});
        EXPECT_EQ(PeakLoopThreads(program.Pid(), seconds(60)), c.Loops);
        const TRun run = program.Wait();
        ASSERT_EQ(run.Status, 0) << run.Err;

        const std::vector<TJsonObject> lines = JsonLines(run.Out);
        const std::map<std::string, TJsonObject> results = Results(lines);
        const std::map<std::string, int> started = Count(lines, "start");
        const std::map<std::string, int> passwords = Count(lines, "password");
        THistory rows(history, TAccess::Read, nullptr);
        ASSERT_EQ(results.size(), addresses.size());
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const std::string& address = addresses[i];
            ASSERT_TRUE(devices[i]->Drain());
            EXPECT_TRUE(UploadTest::Wire(devices[i]->Datagrams()) == UploadTest::ExpectedWire(Password, image))
                << address << " did not get exactly the password, the image's blocks and the end";
            EXPECT_EQ(results.at(address).at("result"), Str("ok")) << address;
            EXPECT_EQ(started.count(address) ? started.at(address) : 0, 1) << address;
            EXPECT_EQ(passwords.count(address) ? passwords.at(address) : 0, 1) << address;
            const auto runs = rows.RunsOf(address);
            ASSERT_EQ(runs.size(), 1u) << address;
            EXPECT_EQ(runs[0].ResultName, "ok") << address;
        }
        ASSERT_FALSE(Events(lines, "summary").empty());
        EXPECT_EQ(Events(lines, "summary").back().at("ok"), Num(c.Devices));
    }
}

// The rollout's rules hold over all loops as on one: a canary that fails
// keeps every other device of every loop from starting; the failure budget
// counts the failures of every loop, so that after the budget's last
// failure no loop starts another device.
TEST(UploadThreads, TheRolloutRulesHoldAcrossTheLoops)
{
    {
        SCOPED_TRACE("a failing canary");
        TScratchDir scratch;
        const std::string package = scratch.Write("fw.upg", UploadTest::Pattern(400, 32));
        const std::vector<std::string> addresses = Addresses(53, 140);
        const auto devices = Devices(addresses, [](std::size_t Index) {
            return Index == 1 ? TDeviceFault::WrongByte : TDeviceFault::None;
        });
        const TRun run = RunUpload(scratch,
                                   Args({"--json", "--no-history", "--wait", "0", "--threads", "2", "--canary", "2"},
                                        package, addresses),
                                   {{"KELVO_PASSWORD", Password}});
        EXPECT_EQ(run.Status, 1) << run.Err;
        const std::map<std::string, TJsonObject> results = Results(JsonLines(run.Out));
        ASSERT_EQ(results.size(), addresses.size());
        EXPECT_EQ(results.at(addresses[0]).at("result"), Str("ok"));
        EXPECT_NE(results.at(addresses[1]).at("result"), Str("ok"));
        for (std::size_t i = 2; i < addresses.size(); ++i) {
            EXPECT_EQ(results.at(addresses[i]).at("result"), Str("not-started")) << addresses[i];
            EXPECT_EQ(results.at(addresses[i]).at("message"), Str("a canary failed")) << addresses[i];
            ASSERT_TRUE(devices[i]->Drain());
            EXPECT_TRUE(devices[i]->Datagrams().empty()) << addresses[i] << " got datagrams";
        }
    }
    {
        SCOPED_TRACE("the failure budget");
        // 128 runs at once, two loops of 64; a budget of 65 failures, more
        // than one loop's runs, so that counted per loop it would never be
        // spent. Every device holds its answers until every run has
        // started; then 65 of them fail at once, and the others answer only
        // once those failures are out, so that no other run is done before
        // the budget is spent. Each failure frees a place, but only those
        // before the budget's last may start another device: at most
        // Budget - 1 of the later devices start.
        constexpr int Budget = 65;
        constexpr std::size_t AtOnce = 128, Failing = 65, Later = 80;
        TScratchDir scratch;
        const std::string package = scratch.Write("fw.upg", UploadTest::Pattern(400, 33));
        const std::vector<std::string> addresses = Addresses(53, AtOnce + Later);
        std::latch failures{1}, others{1};
        std::vector<std::unique_ptr<TFakeDevice>> devices;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            TDeviceOptions options = UploadTest::DeviceAt(addresses[i]);
            if (i < Failing)
                options.Fault = TDeviceFault::WrongByte;
            std::latch& latch = i < Failing ? failures : others;
            options.BeforeAnswer = [&latch] { latch.wait(); };
            devices.push_back(std::make_unique<TFakeDevice>(options));
            devices.back()->Start();
        }
        const TOpenAtEnd opened{failures, others};  // before the devices stop, whatever happens
        TProgram program(scratch,
                         Args({"--json", "--no-history", "--wait", "0", "--threads", "2", "--parallel",
                               std::to_string(AtOnce), "--max-failures", std::to_string(Budget)},
                              package, addresses),
                         {{"KELVO_PASSWORD", Password}});
        const auto until = std::chrono::steady_clock::now() + seconds(60);
        const auto waitFor = [&](const std::string& Part, std::size_t Count) {
            while (Occurrences(program.OutputSoFar(), Part) < Count && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(milliseconds(2));
        };
        waitFor("{\"event\":\"start\"", AtOnce);
        failures.count_down();
        waitFor("\"result\":\"invalid-ack\"", Failing);
        others.count_down();
        const TRun run = program.Wait();
        EXPECT_EQ(run.Status, 1) << run.Err;
        const std::map<std::string, TJsonObject> results = Results(JsonLines(run.Out));
        ASSERT_EQ(results.size(), addresses.size());
        int laterStarted = 0;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            ASSERT_TRUE(devices[i]->Drain());
            const TJsonValue result = results.at(addresses[i]).at("result");
            if (i < AtOnce) {
                EXPECT_EQ(result, Str(i < Failing ? "invalid-ack" : "ok")) << addresses[i];
            } else if (!devices[i]->Datagrams().empty()) {
                ++laterStarted;
                EXPECT_EQ(result, Str("ok")) << addresses[i];
            } else {
                EXPECT_EQ(result, Str("not-started")) << addresses[i];
                EXPECT_EQ(results.at(addresses[i]).at("message"), Str("the failure budget is spent"));
            }
        }
        EXPECT_LE(laterStarted, Budget - 1);
    }
}

// An interrupt while every loop has runs in flight ends all of them at
// once, each run as interrupted, in the report and in the history.
TEST(UploadThreads, AnInterruptEndsEveryLoop)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", UploadTest::Pattern(400, 34));
    const std::string history = scratch.File("h.sqlite3");
    const std::vector<std::string> addresses = Addresses(54, 150);
    const auto devices = Devices(addresses);
    // A wait far beyond the test's time: only the interrupt ends the runs.
    TProgram program(scratch, Args({"--json", "--wait", "600000", "--threads", "2"}, package, addresses),
                     {{"KELVO_PASSWORD", Password}, {"KELVO_HISTORY", history}});
    ASSERT_TRUE(PasswordsArrived(devices));
    program.Signal(SIGTERM);
    const TRun run = program.Wait(seconds(60));
    EXPECT_EQ(run.Status, 143) << run.Err;
    const std::map<std::string, TJsonObject> results = Results(JsonLines(run.Out));
    THistory rows(history, TAccess::Read, nullptr);
    ASSERT_EQ(results.size(), addresses.size());
    for (const std::string& address : addresses) {
        EXPECT_EQ(results.at(address).at("result"), Str("interrupted")) << address;
        const auto runs = rows.RunsOf(address);
        ASSERT_EQ(runs.size(), 1u) << address;
        EXPECT_EQ(runs[0].ResultName, "interrupted") << address;
        EXPECT_TRUE(runs[0].Ended) << address;
    }
}

}  // namespace
