// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-upload with many devices, as a fleet's operator runs it: every run on
// one thread, within the descriptors the system gives. The built program
// against fake devices on 127.0.13.x.
#include "tests/tools/UploadToolSupport.h"
#include "tests/upload/UploadTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <optional>
#include <unistd.h>
#include <unistd.h>
#include <sys/stat.h>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using namespace UploadToolTest;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* Password = "secret";

std::vector<std::string> Addresses(int First, int Count)
{
    return LoopbackAddresses(13, First, Count);
}

std::vector<std::unique_ptr<TFakeDevice>> Devices(const std::vector<std::string>& Addresses)
{
    std::vector<std::unique_ptr<TFakeDevice>> devices;
    for (const std::string& address : Addresses)
        devices.push_back(UploadTest::Device(address));
    return devices;
}

// The "Threads:" line of /proc/PID/status; -1 when it cannot be read.
int Threads(pid_t Pid)
{
    std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

int OpenDescriptors(pid_t Pid)
{
    int count = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(Pid) + "/fd").c_str())) {
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// kelvo-upload on a terminal of Columns columns with TERM set to Term; Typed
// is written once the password prompt shows. What the terminal got, and the
// exit status.
TTerminalRun RunOnTerminal(const std::vector<std::string>& Args, const std::string& Term, int Columns,
                           const std::optional<std::string>& Password, const std::string& Typed = "")
{
    TProgramStart start;
    start.Argv = {KELVO_UPLOAD_PROGRAM};
    start.Argv.insert(start.Argv.end(), Args.begin(), Args.end());
    start.Env = {{"TERM", Term}, {"KELVO_HISTORY", "off"}};
    if (Password)
        start.Env["KELVO_PASSWORD"] = *Password;
    std::vector<TPromptAnswer> answers;
    if (!Typed.empty())
        answers.push_back({"Password for the devices: ", Typed});
    return ::RunOnTerminal(start, answers, seconds(40), Columns);
}

// The text of each line the terminal shows, escape sequences and carriage
// returns left out.
std::vector<std::string> ShownLines(const std::string& Seen)
{
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < Seen.size(); ++i) {
        const char c = Seen[i];
        if (c == '\033') {
            ++i;
            if (i < Seen.size() && Seen[i] == '[')
                while (i + 1 < Seen.size() && !std::isalpha(static_cast<unsigned char>(Seen[i + 1])))
                    ++i;
            ++i;
        } else if (c == '\n') {
            lines.emplace_back();
        } else if (c != '\r') {
            lines.back() += c;
        }
    }
    return lines;
}

void ExpectEveryDeviceGotTheImage(const std::vector<std::unique_ptr<TFakeDevice>>& Devices, const Bytes& Image,
                                  const TRun& Run)
{
    std::map<std::string, std::string> results;
    for (const TJsonObject& line : Events(JsonLines(Run.Out), "result"))
        results[line.at("device").Text] = line.at("result").Text;
    for (const auto& device : Devices) {
        ASSERT_TRUE(device->Drain());
        EXPECT_TRUE(UploadTest::Wire(device->Datagrams()) == UploadTest::ExpectedWire(Password, Image))
            << "a device did not get exactly the password, the image's blocks and the end datagram";
    }
    EXPECT_EQ(results.size(), Devices.size());
    for (const auto& [address, result] : results)
        EXPECT_EQ(result, "ok") << address;
}

// Every device at once, all on the program's one thread, each run holding
// one descriptor: its socket.
TEST(UploadFleet, EveryRunOnOneThread)
{
    TScratchDir scratch;
    const Bytes image = UploadTest::Pattern(1000, 13);
    const std::string package = scratch.Write("fw.upg", image);
    const std::vector<std::string> addresses = Addresses(10, 24);
    const auto devices = Devices(addresses);
    std::vector<std::string> args = {"--json", "--wait", "1500", package};
    args.insert(args.end(), addresses.begin(), addresses.end());
    TProgram program(scratch, args, {{"KELVO_PASSWORD", Password}});

    // Once every password is out, every run is waiting at once.
    const auto until = std::chrono::steady_clock::now() + seconds(20);
    auto passwords = [&] {
        int count = 0;
        for (const auto& device : devices)
            count += !device->Datagrams().empty();
        return count;
    };
    while (passwords() < static_cast<int>(devices.size()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(passwords(), static_cast<int>(devices.size()));
    EXPECT_EQ(Threads(program.Pid()), 1);
    // One socket a run, beside a few of the program's own (the standard
    // streams, the stop pipe, the loop, the sanitizers').
    EXPECT_LE(OpenDescriptors(program.Pid()), static_cast<int>(devices.size()) + 10);

    const TRun run = program.Wait();
    EXPECT_EQ(run.Status, 0) << run.Err;
    ExpectEveryDeviceGotTheImage(devices, image, run);
}

// A descriptor limit that leaves room for a few runs at once: the program
// says so, runs that many at a time, and every device gets the image.
TEST(UploadFleet, FitsItsRunsToTheDescriptorLimit)
{
    TScratchDir scratch;
    const Bytes image = UploadTest::Pattern(600, 14);
    const std::string package = scratch.Write("fw.upg", image);
    const std::vector<std::string> addresses = Addresses(40, 12);
    const auto devices = Devices(addresses);
    std::vector<std::string> args = {"--json", "--wait", "0", package};
    args.insert(args.end(), addresses.begin(), addresses.end());
    TProgram program(scratch, args, {{"KELVO_PASSWORD", Password}}, "",
                     {"/usr/bin/prlimit", "--nofile=24:24", "--"});
    const TRun run = program.Wait();
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(run.Err.find("descriptor limit (24)"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("uploads run at once"), std::string::npos) << run.Err;
    ExpectEveryDeviceGotTheImage(devices, image, run);
}

// With no descriptor to spare no upload starts: every device still gets its
// result line, not started and why, and the summary follows.
TEST(UploadFleet, AtTheDescriptorLimitEveryDeviceGetsItsResult)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", UploadTest::Pattern(300, 24));
    const std::vector<std::string> addresses = {"127.0.24.60", "127.0.24.61", "127.0.24.62"};
    const auto devices = Devices(addresses);
    std::vector<std::string> args = {"--json", "--no-history", "--wait", "0", package};
    args.insert(args.end(), addresses.begin(), addresses.end());
    TProgram program(scratch, args, {{"KELVO_PASSWORD", Password}}, "", {"/usr/bin/prlimit", "--nofile=12:12", "--"});
    const TRun run = program.Wait();
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_NE(run.Err.find("no upload can start"), std::string::npos) << run.Err;
    const std::vector<TJsonObject> lines = JsonLines(run.Out);
    const std::vector<TJsonObject> results = Events(lines, "result");
    ASSERT_EQ(results.size(), addresses.size()) << run.Out;
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].at("device"), Str(addresses[i]));
        EXPECT_EQ(results[i].at("result"), Str("not-started"));
        EXPECT_EQ(results[i].at("cause"), Str("not-started")) << "held back, not stopped";
        EXPECT_NE(results[i].at("message").Text.find("descriptor limit"), std::string::npos);
    }
    const std::vector<TJsonObject> summary = Events(lines, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].at("not_started"), Num(3));
    EXPECT_EQ(summary[0].at("exit"), Num(1));
    for (const auto& device : devices) {
        ASSERT_TRUE(device->Drain());
        EXPECT_TRUE(device->Datagrams().empty());
    }
}

// What a new user gets wrong, refused in the tool's own words before anything
// is sent; and what is right but looked wrong (a list saved with a byte-order
// mark, an empty image given on purpose).
TEST(UploadFleet, RefusalsSayWhatIsWrongAndNothingMore)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", std::string(300, 'r'));
    const std::string empty = scratch.Write("empty.upg", std::string());
    const std::string fifo = scratch.File("fifo.upg");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Its size says 0 bytes, yet it reads as some: what was read is not the
    // file as it is, as when a package changes while it is read.
    const std::string changing = scratch.File("proc.upg");
    ASSERT_EQ(symlink("/proc/version", changing.c_str()), 0);
    const std::string address = "127.0.13.60";
    const auto devices = Devices({address});
    const std::string longLine(200000, '7');
    scratch.Write("long", longLine + "\n");
    struct TCase {
        std::vector<std::string> Args;
        std::string Err;
        int Status;  // 2 a wrong command line or list, 3 a refused package
    };
    const std::vector<TCase> cases = {
        {{"--devices", scratch.File("long"), package}, "line 1 is longer than 1024 bytes", 2},
        {{"--devices", scratch.Path(), package}, "it is a directory", 2},
        {{fifo, address}, "it is not a regular file", 3},
        {{changing, address}, "cannot read the package '" + changing + "': its size is 0 bytes, but it reads as", 3},
        {{empty, address}, "--allow-empty", 3},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Err);
        const TRun run = RunUpload(scratch, c.Args, {{"KELVO_PASSWORD", Password}});
        EXPECT_EQ(run.Status, c.Status);
        EXPECT_NE(run.Err.find(c.Err), std::string::npos) << run.Err.substr(0, 300);
        EXPECT_LT(run.Err.size(), 400u) << "a message quotes at most a little of what it refuses";
    }
    ASSERT_TRUE(devices[0]->Drain());
    EXPECT_TRUE(devices[0]->Datagrams().empty());

    // A list that starts with a byte-order mark, and an empty image asked for.
    scratch.Write("bom", "\xEF\xBB\xBF" + address + "\n");
    const TRun run = RunUpload(scratch, {"--json", "--wait", "0", "--allow-empty", "--devices", scratch.File("bom"), empty},
                               {{"KELVO_PASSWORD", Password}});
    EXPECT_EQ(run.Status, 0) << run.Err;
    ASSERT_TRUE(devices[0]->Drain());
    EXPECT_EQ(UploadTest::Wire(devices[0]->Datagrams()), UploadTest::ExpectedWire(Password, Bytes()));
}

// The report read by "head -1": the reader goes, the uploads go on to their
// end, and the exit status is theirs.
TEST(UploadFleet, AReaderThatGoesAwayLeavesTheUploadsAlone)
{
    TScratchDir scratch;
    const Bytes image = UploadTest::Pattern(900, 15);
    const std::string package = scratch.Write("fw.upg", image);
    const std::vector<std::string> addresses = Addresses(70, 3);
    const auto devices = Devices(addresses);
    std::vector<std::string> args = {"--json", "--wait", "300", package};
    args.insert(args.end(), addresses.begin(), addresses.end());
    TProgram program(scratch, args, {{"KELVO_PASSWORD", Password}}, "",
                     {"/bin/bash", "-c", "\"$0\" \"$@\" | head -n 1 > /dev/null; exit ${PIPESTATUS[0]}"});
    const TRun run = program.Wait();
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(run.Err.find("reader went away"), std::string::npos) << run.Err;
    for (const auto& device : devices) {
        ASSERT_TRUE(device->Drain());
        EXPECT_TRUE(UploadTest::Wire(device->Datagrams()) == UploadTest::ExpectedWire(Password, image));
    }
}

// A narrow terminal: every live line is cut to its width, so the redraw
// leaves nothing behind; a device whose first block went out shows as
// sending, and the blocks it answered (none). One device is "1 device".
TEST(UploadFleet, LiveViewOnANarrowTerminal)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", std::string(300, 'n'));
    const auto device = UploadTest::Device("127.0.13.80", TDeviceFault::Silent, 1);
    // 66 columns: the 71 of a live line are cut, its count stays in view.
    const TTerminalRun run = RunOnTerminal({"--wait", "200", package, "127.0.13.80"}, "xterm", 66, Password);
    EXPECT_EQ(run.Status, 1) << run.Seen;
    const std::vector<std::string> lines = ShownLines(run.Seen);
    const auto table = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& Line) { return Line.rfind("DEVICE", 0) == 0; });
    ASSERT_NE(table, lines.end()) << run.Seen;
    for (auto line = lines.begin(); line != table; ++line)
        EXPECT_LT(line->size(), 66u) << *line;
    // The live lines after the first block went out: sending, 0 answered.
    const auto sending = std::find_if(lines.begin(), table, [](const std::string& Line) {
        return Line.find("sending") != std::string::npos;
    });
    ASSERT_NE(sending, table) << run.Seen;
    EXPECT_NE(sending->find("0/3"), std::string::npos) << *sending;
    for (auto line = sending; line != table; ++line)
        EXPECT_EQ(line->find("password wait"), std::string::npos) << "back to the password wait: " << *line;
    EXPECT_NE(run.Seen.find("1 device: 0 done, 1 failed, 0 not done."), std::string::npos) << run.Seen;
}

// TERM=dumb: no cursor movement at all, only the summary.
TEST(UploadFleet, NoCursorMovesOnADumbTerminal)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", std::string(300, 'd'));
    const auto devices = Devices({"127.0.13.81"});
    const TTerminalRun run = RunOnTerminal({"--wait", "200", package, "127.0.13.81"}, "dumb", 80, Password);
    EXPECT_EQ(run.Status, 0) << run.Seen;
    EXPECT_EQ(run.Seen.find('\033'), std::string::npos) << run.Seen;
    EXPECT_NE(run.Seen.find("1 device: 1 done"), std::string::npos) << run.Seen;
}

// Ctrl+D at the password prompt cancels: nothing is sent, exit status 2.
TEST(UploadFleet, EndOfInputAtThePromptCancels)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", std::string(300, 'c'));
    const auto devices = Devices({"127.0.13.82"});
    const TTerminalRun run =
        RunOnTerminal({"--wait", "0", package, "127.0.13.82"}, "xterm", 80, std::nullopt, "\x04");
    EXPECT_EQ(run.Status, 2) << run.Seen;
    EXPECT_NE(run.Seen.find("Ctrl+D"), std::string::npos) << run.Seen;
    ASSERT_TRUE(devices[0]->Drain());
    EXPECT_TRUE(devices[0]->Datagrams().empty());
}

}  // namespace
