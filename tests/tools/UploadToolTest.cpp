// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-upload run as its own program against fake devices on 127.0.12.x:
// what it sent to every device, what it printed and its exit status.
#include "tests/tools/UploadToolSupport.h"
#include "tests/upload/UploadTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace KelvoUpload;

namespace {

using namespace UploadToolTest;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* Password = "secret";

Bytes ToBytes(const std::string& Text) { return Bytes(Text.begin(), Text.end()); }

// The first Count datagrams a run of Image sends.
std::vector<Bytes> WireStart(const std::string& Password, const Bytes& Image, std::size_t Count)
{
    std::vector<Bytes> wire = ExpectedWire(Password, Image);
    wire.resize(Count);
    return wire;
}

std::string Repeated(const std::string& Text, int Times)
{
    std::string all;
    for (int i = 0; i < Times; ++i)
        all += Text;
    return all;
}

// Count different loopback addresses, one a line.
std::string ManyAddresses(int Count)
{
    std::string list;
    for (int i = 0; i < Count; ++i)
        list += "127." + std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                std::to_string(i % 256) + "\n";
    return list;
}

// The "result" line of each device, by address.
std::map<std::string, TJsonObject> Results(const std::vector<TJsonObject>& Lines)
{
    std::map<std::string, TJsonObject> results;
    for (const TJsonObject& line : Events(Lines, "result")) {
        const std::string device = line.at("device").Text;
        EXPECT_FALSE(results.count(device)) << "two results for " << device;
        results[device] = line;
    }
    return results;
}

// A UDP socket bound to Address, port 9933: a device played by the test.
class TBoundSocket {
public:
    explicit TBoundSocket(const std::string& Address)
    {
        FFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(TFakeDevice::Port);
        inet_pton(AF_INET, Address.c_str(), &local.sin_addr);
        EXPECT_EQ(bind(FFd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << Address;
    }
    ~TBoundSocket() { close(FFd); }
    TBoundSocket(const TBoundSocket&) = delete;
    TBoundSocket& operator=(const TBoundSocket&) = delete;

    void SendTo(const std::string& Address, std::uint16_t Port, unsigned char Byte) const
    {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(Port);
        inet_pton(AF_INET, Address.c_str(), &peer.sin_addr);
        sendto(FFd, &Byte, 1, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    }
    // The next datagram, or nothing within Timeout.
    std::optional<Bytes> Receive(milliseconds Timeout) const
    {
        pollfd watched{FFd, POLLIN, 0};
        if (poll(&watched, 1, static_cast<int>(Timeout.count())) != 1)
            return std::nullopt;
        Bytes buffer(256);
        const ssize_t n = recv(FFd, buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buffer;
    }

private:
    int FFd = -1;
};

// Devices that misbehave each in their own way beside healthy ones: every
// run gets its own ending, the healthy ones get every byte, and a device at
// another address that keeps sending refusals to a healthy run's port is
// never heard by it (each socket is connected to its own device).
TEST(UploadTool, EachDeviceGetsItsOwnEndingAndHealthyOnesEveryByte)
{
    TScratchDir scratch;
    const Bytes image = UploadTest::Pattern(20000);  // 157 blocks, then the end datagram
    const std::string package = scratch.Write("fw.upg", image);

    struct TCase {
        std::string Address;
        TDeviceFault Fault;
        int FaultBlock;
        const char* Result;
        std::optional<int> Errno;
        int Blocks;
        std::size_t Datagrams;  // the device gets the first ones of the whole run
    };
    const std::size_t whole = ExpectedWire(Password, image).size();
    const std::vector<TCase> cases = {
        {"127.0.12.1", TDeviceFault::None, 1, "ok", std::nullopt, 157, whole},
        {"127.0.12.2", TDeviceFault::None, 1, "ok", std::nullopt, 157, whole},
        {"127.0.12.3", TDeviceFault::None, 1, "ok", std::nullopt, 157, whole},
        {"127.0.12.4", TDeviceFault::WrongByte, 3, "invalid-ack", std::nullopt, 3, 4},
        {"127.0.12.5", TDeviceFault::Silent, 2, "time-out", std::nullopt, 1, 3},
        {"127.0.12.6", TDeviceFault::TwoBytes, 1, "time-out", EMSGSIZE, 0, 2},
    };
    const std::string nobody = "127.0.12.7";  // nothing listens there

    std::vector<std::unique_ptr<TFakeDevice>> devices;
    std::vector<std::string> args = {"--json", "--wait", "50", package};
    for (const TCase& c : cases) {
        devices.push_back(Device(c.Address, c.Fault, c.FaultBlock));
        args.push_back(c.Address);
    }
    args.push_back(nobody);

    // The neighbour: answers "refused" to every datagram the first healthy
    // device gets, at the port that device's run sends from.
    TBoundSocket neighbour("127.0.12.9");
    devices.front()->Stop();
    devices.front()->OnDatagram = [&](const TDeviceDatagram& Datagram) {
        neighbour.SendTo(Datagram.SourceAddress, Datagram.SourcePort, Protocol::NAK);
    };
    devices.front()->Start();

    const TRun run = RunUpload(scratch, args, {{"KELVO_PASSWORD", Password}});
    EXPECT_EQ(run.Status, 1) << run.Err;
    const std::vector<TJsonObject> lines = JsonLines(run.Out);
    std::map<std::string, TJsonObject> results = Results(lines);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TCase& c = cases[i];
        SCOPED_TRACE(c.Address);
        ASSERT_TRUE(devices[i]->Drain());
        EXPECT_EQ(Wire(devices[i]->Datagrams()), WireStart(Password, image, c.Datagrams));
        ASSERT_TRUE(results.count(c.Address));
        const TJsonObject& result = results[c.Address];
        EXPECT_EQ(result.at("result"), Str(c.Result));
        EXPECT_EQ(result.at("errno"), c.Errno ? Num(*c.Errno) : Null());
        EXPECT_EQ(result.at("blocks"), Num(c.Blocks));
        EXPECT_EQ(result.at("attempt"), Num(1));
        // The run's own "end" event says the same.
        bool ended = false;
        for (const TJsonObject& end : Events(lines, "end"))
            if (end.at("device") == Str(c.Address)) {
                ended = true;
                for (const char* key : {"result", "cause", "errno", "blocks", "seconds", "message"})
                    EXPECT_EQ(end.at(key), result.at(key)) << key;
            }
        EXPECT_TRUE(ended);
    }
    ASSERT_TRUE(results.count(nobody));
    EXPECT_EQ(results[nobody].at("result"), Str("time-out"));
    EXPECT_EQ(results[nobody].at("errno"), Num(ECONNREFUSED));

    const std::vector<TJsonObject> summary = Events(lines, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].at("devices"), Num(7));
    EXPECT_EQ(summary[0].at("ok"), Num(3));
    EXPECT_EQ(summary[0].at("failed"), Num(4));
    EXPECT_EQ(summary[0].at("exit"), Num(1));
    EXPECT_EQ(results.size(), 7u);
}

// A package with a description sends its first 32768 bytes in 256 blocks and
// no end datagram; a pool smaller than the fleet serves every device; the
// password goes out as Latin-1; a DEVICE '-' reads a list on standard input;
// output that is no terminal is JSON lines.
TEST(UploadTool, FullImageToSeveralDevicesThroughASmallPool)
{
    TScratchDir scratch;
    Bytes file = UploadTest::Pattern(262144 + 16, 7);
    const std::string package = scratch.Write("full.upg", file);
    const std::vector<std::string> addresses = {"127.0.12.11", "127.0.12.12", "127.0.12.13"};
    std::vector<std::unique_ptr<TFakeDevice>> devices;
    for (const std::string& address : addresses)
        devices.push_back(Device(address));

    // The last two come as a list on standard input.
    const TRun run = RunUpload(scratch, {"--wait=0", "--parallel", "2", package, addresses[0], "-"},
                               {{"KELVO_PASSWORD", "f\xc3\xbcr"}}, addresses[1] + "\n" + addresses[2] + "\n");
    EXPECT_EQ(run.Status, 0) << run.Err;
    const Bytes sent(file.begin(), file.begin() + 32768);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(addresses[i]);
        ASSERT_TRUE(devices[i]->Drain());
        EXPECT_EQ(Wire(devices[i]->Datagrams()), ExpectedWire("f\xfcr", file));
        ASSERT_EQ(devices[i]->Images().size(), 1u);
        EXPECT_EQ(devices[i]->Images()[0].Bytes, sent);
        EXPECT_FALSE(devices[i]->Images()[0].EndDatagram);
    }
    std::map<std::string, TJsonObject> results = Results(JsonLines(run.Out));
    for (const std::string& address : addresses) {
        ASSERT_TRUE(results.count(address));
        EXPECT_EQ(results[address].at("result"), Str("ok"));
        EXPECT_EQ(results[address].at("blocks"), Num(256));
        EXPECT_EQ(results[address].at("message"), Null());
    }
}

// A device list with a bad line is refused, naming the line, before anything
// is sent, even to the good address listed before it.
TEST(UploadTool, BadDeviceListIsRefusedBeforeAnythingIsSent)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", std::string(300, 'x'));
    const auto device = Device("127.0.12.20");
    struct TCase {
        std::string List;
        std::vector<std::string> Args;
        std::vector<std::string> Expected;  // in the message
    };
    const std::string list = scratch.File("list");
    const std::vector<TCase> cases = {
        {"127.0.12.20\nnot-an-address\n", {"--devices", list}, {"line 2", "not-an-address"}},
        {"127.0.12.20\n# spare\n\n0.0.0.0\n", {"--devices", list}, {"line 4", "unspecified"}},
        {"127.0.12.20\n255.255.255.255\n", {"--devices", list}, {"line 2", "broadcast"}},
        {"127.0.12.20\n127.255.255.255\n", {"--devices", list}, {"line 2", "broadcast"}},
        // Lists read no further than a line or a list can be long.
        {"", {"--devices", "/dev/zero"}, {"'/dev/zero' line 1", "longer than 1024 bytes"}},
        {"", {"--devices", "/dev/urandom"}, {"'/dev/urandom' line", "longer than 1024 bytes"}},
        {"127.0.12.20 #" + std::string(1100, '-') + "\n", {"--devices", list}, {"line 1", "longer than 1024"}},
        {ManyAddresses(100001), {"--devices", list}, {"line 100001", "more than 100000"}},
        {"127.0.12.20\n 224.0.0.9  # a group\n", {"--devices", list}, {"line 2", "multicast"}},
        {"127.0.12.20\n240.1.2.3\n", {"--devices", list}, {"line 2", "reserved"}},
        {"127.0.12.20\n127.0.12.020\n", {"--devices", list}, {"line 2", "no leading zero"}},
        {"127.0.12.20\n127.0.12.21 127.0.12.22\n", {"--devices", list}, {"line 2", "at most 15 characters"}},
        {"# the same device twice\n127.0.12.20\n", {"--devices", list, "127.0.12.20"},
         {"line 2", "duplicate of argument 7"}},
        {"127.0.12.20\n1.2.3\n", {"--devices", "-"}, {"standard input line 2", "exactly three dots"}},
        {"", {"127.0.12.20", "1.2.3.4.5"}, {"argument 6", "exactly three dots"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.List.substr(0, 40));
        scratch.Write("list", c.List);
        std::vector<std::string> args = {"--json", "--wait", "0"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        args.insert(args.begin() + 3, package);
        const bool fromStdin = std::find(c.Args.begin(), c.Args.end(), "-") != c.Args.end();
        const TRun run = RunUpload(scratch, args, {{"KELVO_PASSWORD", Password}}, fromStdin ? c.List : "");
        EXPECT_EQ(run.Status, 2);
        for (const std::string& part : c.Expected)
            EXPECT_NE(run.Err.find(part), std::string::npos) << run.Err;
        // The tool's own words: not the address field's internal texts (an
        // assertion's "(file, line N)"; the tool's own "line N" has no comma).
        for (const char* internal : {"IPAddressString", ".cpp", ", line ", "!"})
            EXPECT_EQ(run.Err.find(internal), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out, "");
    }
    ASSERT_TRUE(device->Drain());
    EXPECT_TRUE(device->Datagrams().empty());
}

// Where the password comes from, and what is refused, before anything is sent.
TEST(UploadTool, PasswordSources)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", std::string(128, 'p'));
    const std::string address = "127.0.12.30";
    const auto device = Device(address);
    const std::string file = scratch.File("password");
    struct TCase {
        std::optional<std::string> File;        // content of --password-file
        std::optional<std::string> Environment;  // KELVO_PASSWORD
        std::vector<std::string> Args;
        int Status;
        std::string Sent;  // the password datagram, or a part of the error
    };
    const std::vector<TCase> cases = {
        {"s3cret\r\nsecond line\n", std::nullopt, {}, 0, "s3cret"},
        // An empty password only when given: an empty line, not an empty file.
        {"\n", std::nullopt, {}, 0, ""},
        {"", std::nullopt, {}, 2, "is empty"},
        {std::nullopt, "", {}, 0, ""},
        // One line end is no part of the password, whatever the source; any
        // other control character is refused, and its position named.
        {std::nullopt, "s3cret\r\n", {}, 0, "s3cret"},
        {std::nullopt, "s3cret\n", {}, 0, "s3cret"},
        {"s3cret\r\r\n", std::nullopt, {}, 2, "character 7 is a control character"},
        {std::nullopt, "s3cret\r", {}, 2, "character 7 is a control character"},
        {std::nullopt, "Zq\tx", {}, 2, "character 3 is a control character"},
        {std::nullopt, "Zq\x1b[0m", {}, 2, "character 3 is a control character"},
        {std::nullopt, "c1\xc2\x9b", {}, 2, "character 3 is a control character"},
        {"from-file", "from-environment", {}, 0, "from-file"},
        {std::nullopt, "caf\xc3\xa9 \xc3\xbf", {}, 0, "caf\xe9 \xff"},
        {std::nullopt, std::string(64, 'x'), {}, 0, std::string(64, 'x')},
        {std::nullopt, std::string(65, 'x'), {}, 2, "at most 64"},
        {std::nullopt, "\xe2\x82\xac" "uro", {}, 2, "Latin-1"},
        {std::nullopt, std::nullopt, {}, 2, "no password"},
        {std::nullopt, "x", {"--password", "x"}, 2, "never taken from the command line"},
        {std::nullopt, "x", {"--password-file", scratch.File("missing")}, 2, "cannot read the password file"},
        // Read no further than the longest password (64 characters of two
        // UTF-8 bytes) and its line end.
        {Repeated("\xc3\xbf", 64) + "\r\n", std::nullopt, {}, 0, std::string(64, '\xff')},
        {std::string(131, 'y') + "\n", std::nullopt, {}, 2, "longer than any password"},
        {std::nullopt, "x", {"--password-file", "/dev/zero"}, 2, "longer than any password"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Sent);
        device->Clear();
        std::vector<std::string> args = {"--json", "--wait", "0"};
        if (c.File) {
            scratch.Write("password", *c.File);
            args.insert(args.end(), {"--password-file", file});
        }
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        args.insert(args.end(), {package, address});
        std::map<std::string, std::string> env;
        if (c.Environment)
            env["KELVO_PASSWORD"] = *c.Environment;
        const TRun run = RunUpload(scratch, args, env);
        EXPECT_EQ(run.Status, c.Status) << run.Err;
        ASSERT_TRUE(device->Drain());
        const std::vector<TDeviceDatagram> got = device->Datagrams();
        if (c.Status == 0) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0].Bytes, ToBytes(c.Sent));
            EXPECT_EQ(run.Err, "");
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_NE(run.Err.find(c.Sent), std::string::npos) << run.Err;
            // A refused password is a secret still: no part of it is shown.
            for (const std::optional<std::string>& given : {c.File, c.Environment}) {
                if (given && given->size() > 1) {
                    EXPECT_EQ(run.Err.find(given->substr(0, 3)), std::string::npos) << run.Err;
                }
            }
        }
    }
}

// A device silent on its first run only is tried again after the others and
// then gets the package; a refusal is final.
TEST(UploadTool, RetriesComeAfterTheOthersAndSkipRefusals)
{
    TScratchDir scratch;
    const Bytes image = UploadTest::Pattern(1000);
    const std::string package = scratch.Write("fw.upg", image);
    const std::string shy = "127.0.12.40", refusing = "127.0.12.41";
    const auto refuser = Device(refusing, TDeviceFault::WrongByte, 2);

    TProgram program(scratch,
                     {"--json", "--wait", "0", "--retries", "2", "--retry-delay", "0", "--parallel", "1", package, shy,
                      refusing},
                     {{"KELVO_PASSWORD", Password}});
    std::unique_ptr<TFakeDevice> second;
    {
        // The first run: take the password and block 1, answer nothing.
        TBoundSocket first(shy);
        ASSERT_TRUE(first.Receive(seconds(10)));
        ASSERT_TRUE(first.Receive(seconds(10)));
    }
    second = Device(shy);  // the device is back for the retry
    const TRun run = program.Wait();
    EXPECT_EQ(run.Status, 1) << run.Err;

    ASSERT_TRUE(second->Drain());
    EXPECT_EQ(Wire(second->Datagrams()), ExpectedWire(Password, image));
    ASSERT_TRUE(refuser->Drain());
    EXPECT_EQ(Wire(refuser->Datagrams()), WireStart(Password, image, 3));  // once only

    const std::vector<TJsonObject> lines = JsonLines(run.Out);
    std::vector<std::pair<std::string, std::string>> starts;
    for (const TJsonObject& start : Events(lines, "start"))
        starts.emplace_back(start.at("device").Text, start.at("attempt").Text);
    const std::vector<std::pair<std::string, std::string>> order = {{shy, "1"}, {refusing, "1"}, {shy, "2"}};
    EXPECT_EQ(starts, order);
    std::map<std::string, TJsonObject> results = Results(lines);
    EXPECT_EQ(results[shy].at("result"), Str("ok"));
    EXPECT_EQ(results[shy].at("attempt"), Num(2));
    EXPECT_EQ(results[refusing].at("result"), Str("invalid-ack"));
    EXPECT_EQ(results[refusing].at("attempt"), Num(1));
}

// A block lost in a short outage ends the first run with "Time Out"; the
// device holds that upload for 5.5 s and ignores a new loader meanwhile. The
// retry pauses first (10 s by default), so it finds the device free and
// every block arrives.
TEST(UploadTool, ARetryWaitsUntilTheDeviceHasLetGoOfTheFailedUpload)
{
    TScratchDir scratch;
    const Bytes image = UploadTest::Pattern(10 * 128 - 3, 24);
    const std::string package = scratch.Write("fw.upg", image);
    const std::string address = "127.0.24.40";
    TDeviceOptions options = UploadTest::DeviceAt(address);
    options.LoseBlock = 3;
    TFakeDevice device(options);
    device.Start();

    const TRun run = RunUpload(scratch, {"--json", "--wait", "0", "--retries", "1", package, address},
                               {{"KELVO_PASSWORD", Password}});
    EXPECT_EQ(run.Status, 0) << run.Err;
    const std::map<std::string, TJsonObject> results = Results(JsonLines(run.Out));
    ASSERT_TRUE(results.count(address));
    EXPECT_EQ(results.at(address).at("result"), Str("ok"));
    EXPECT_EQ(results.at(address).at("attempt"), Num(2));

    ASSERT_TRUE(device.Drain());
    const std::vector<TDeviceDatagram> got = device.Datagrams();
    ASSERT_EQ(got.size(), 4 + ExpectedWire(Password, image).size()) << "password, blocks 1 to 3, then the retry";
    EXPECT_TRUE(got[3].Lost);
    EXPECT_EQ(got[4].Kind, TDatagramKind::Password);
    EXPECT_EQ(got[4].Upload, 2);
    // The first run's time-out (5 s after block 3) and the pause (10 s).
    EXPECT_GE(got[4].Arrived - got[3].Arrived, seconds(15) - milliseconds(50));
    const std::vector<TDeviceImage> images = device.Images();
    ASSERT_EQ(images.size(), 1u);
    Bytes padded = image;
    padded.resize(10 * 128, 0x1A);
    EXPECT_EQ(images[0].Bytes, padded);
}

// SIGINT, SIGTERM or SIGHUP during the password wait: the run in flight ends at once,
// the device queued behind it is never started ("not-started"), and the
// results say so.
TEST(UploadTool, InterruptDuringTheWait)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", std::string(500, 'i'));
    const std::string first = "127.0.12.50", queued = "127.0.12.51";
    const auto firstDevice = Device(first);
    const auto queuedDevice = Device(queued);
    // SIGHUP: the terminal was closed.
    for (const auto& [signal, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}}) {
        SCOPED_TRACE(status);
        firstDevice->Clear();
        TProgram program(scratch, {"--json", "--wait", "60000", "--parallel", "1", package, first, queued},
                         {{"KELVO_PASSWORD", Password}});
        const auto until = std::chrono::steady_clock::now() + seconds(20);
        while (firstDevice->Datagrams().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(milliseconds(5));
        ASSERT_EQ(firstDevice->Datagrams().size(), 1u);
        const auto signalled = std::chrono::steady_clock::now();
        program.Signal(signal);
        const TRun run = program.Wait(seconds(20));
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, seconds(3));
        EXPECT_EQ(run.Status, status) << run.Err;

        const std::vector<TJsonObject> lines = JsonLines(run.Out);
        std::map<std::string, TJsonObject> results = Results(lines);
        EXPECT_EQ(results[first].at("result"), Str("interrupted"));
        EXPECT_EQ(results[first].at("attempt"), Num(1));
        EXPECT_EQ(results[first].at("stage"), Str("password-wait"));
        EXPECT_EQ(results[queued].at("stage"), Null());
        // Never started before the interrupt: "not-started", as a device
        // the rollout held back.
        EXPECT_EQ(results[queued].at("result"), Str("not-started"));
        EXPECT_EQ(results[queued].at("attempt"), Num(0));
        EXPECT_EQ(results[queued].at("message"), Str("not started"));
        EXPECT_EQ(results[queued].at("cause"), Str("not-reached")) << "stopped before its turn, not held back";
        EXPECT_EQ(results[first].at("cause"), Str("interrupted"));
        const std::vector<TJsonObject> summary = Events(lines, "summary");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(summary[0].at("interrupted"), Num(1));
        EXPECT_EQ(summary[0].at("not_started"), Num(1));
        EXPECT_EQ(summary[0].at("exit"), Num(status));
    }
    ASSERT_TRUE(firstDevice->Drain());
    EXPECT_EQ(Wire(firstDevice->Datagrams()), std::vector<Bytes>{ToBytes(Password)});
    ASSERT_TRUE(queuedDevice->Drain());
    EXPECT_TRUE(queuedDevice->Datagrams().empty());
}

// On a terminal: the password is asked for without echo, each device has a
// live line redrawn in place, and a summary table follows.
TEST(UploadTool, TerminalPromptLiveLinesAndSummary)
{
    TScratchDir scratch;
    const Bytes image = UploadTest::Pattern(4000);
    const std::string package = scratch.Write("fw.upg", image);
    const std::vector<std::string> addresses = {"127.0.12.60", "127.0.12.61"};
    const auto a = Device(addresses[0]);
    const auto b = Device(addresses[1]);
    const std::string typed = "Tr0ub4dor";

    TProgramStart start;
    start.Argv = {KELVO_UPLOAD_PROGRAM, "--wait", "300", package, addresses[0], addresses[1]};
    start.Environment = TProgramStart::TEnvironment::Inherited;
    start.Unset = {"KELVO_PASSWORD"};
    // Not the history of whoever runs the tests.
    start.Env = {{"KELVO_HISTORY", "off"}};
    const TTerminalRun run = RunOnTerminal(start, {{"Password for the devices: ", typed + "\n"}}, seconds(30));
    const std::string& seen = run.Seen;
    EXPECT_EQ(run.Status, 0) << seen;
    EXPECT_EQ(run.Answered, 1u);
    EXPECT_EQ(seen.find(typed), std::string::npos) << "the password was echoed";
    EXPECT_NE(seen.find("password wait"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\033[2A"), std::string::npos) << "no redraw in place";
    EXPECT_NE(seen.find("DEVICE"), std::string::npos);
    EXPECT_NE(seen.find("2 devices: 2 done, 0 failed, 0 not done."), std::string::npos) << seen;
    for (TFakeDevice* device : {a.get(), b.get()}) {
        ASSERT_TRUE(device->Drain());
        EXPECT_EQ(Wire(device->Datagrams()), ExpectedWire(typed, image));
    }
}

// --format: the table into a pipe, as "| tee rollout.log" reads it (no live
// lines, no cursor movement), for an upload and a dry run alike; JSON lines
// on a terminal.
TEST(UploadTool, FormatChoosesTheReportWhereverItGoes)
{
    TScratchDir scratch;
    const Bytes image = UploadTest::Pattern(300);
    const std::string package = scratch.Write("fw.upg", image);
    const std::string address = "127.0.12.80";
    const auto device = Device(address);
    const std::map<std::string, std::string> env = {{"KELVO_PASSWORD", Password}, {"KELVO_HISTORY", "off"}};

    const TRun table = RunUpload(scratch, {"--format=table", "--wait", "0", package, address}, env);
    EXPECT_EQ(table.Status, 0) << table.Err;
    EXPECT_EQ(table.Out.find('\033'), std::string::npos) << table.Out;
    EXPECT_EQ(table.Out.rfind("DEVICE ", 0), 0u) << table.Out;
    EXPECT_NE(table.Out.find("\n127.0.12.80      ok                3/3"), std::string::npos) << table.Out;
    EXPECT_NE(table.Out.find("\n1 device: 1 done, 0 failed, 0 not done.\n"), std::string::npos) << table.Out;
    ASSERT_TRUE(device->Drain());
    EXPECT_EQ(Wire(device->Datagrams()), ExpectedWire(Password, image));

    const TRun plan = RunUpload(scratch, {"--dry-run", "--format", "table", package, address}, env);
    EXPECT_EQ(plan.Status, 0) << plan.Err;
    EXPECT_EQ(plan.Out.rfind("DEVICE           ACTION  STAGE\n127.0.12.80      upload  rest\n", 0), 0u) << plan.Out;
    EXPECT_NE(plan.Out.find("Dry run: nothing was sent."), std::string::npos) << plan.Out;

    TProgramStart start;
    start.Argv = {KELVO_UPLOAD_PROGRAM, "--format=json", "--wait", "0", package, address};
    start.Env = env;
    const TTerminalRun onTerminal = RunOnTerminal(start, {}, seconds(30));
    EXPECT_EQ(onTerminal.Status, 0) << onTerminal.Seen;
    std::string lines = onTerminal.Seen;
    std::erase(lines, '\r');  // the terminal's line ends
    const std::vector<TJsonObject> events = JsonLines(lines);
    ASSERT_FALSE(events.empty()) << onTerminal.Seen;
    EXPECT_EQ(events.back().at("event"), Str("summary"));
    EXPECT_EQ(Results(events).at(address).at("result"), Str("ok"));
}

// The command line itself: help, version, refusals and their exit statuses.
TEST(UploadTool, CommandLineAndExitStatuses)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", std::string(10, 'c'));
    const std::string device = "127.0.12.70";  // nothing is ever sent there
    struct TCase {
        std::vector<std::string> Args;
        int Status;
        std::string Out, Err;  // parts of what is printed
    };
    const std::vector<TCase> cases = {
        {{"--help"}, 0, "Exit status: 0", ""},
        {{"--version"}, 0, std::string("kelvo-upload ") + KELVO_VERSION + "\n", ""},
        {{"--frobnicate", package, device}, 2, "", "unknown option '--frobnicate'"},
        {{"--parallel", "0", package, device}, 2, "", "--parallel takes a whole number from 1 to 4096"},
        {{"--parallel=4097", package, device}, 2, "", "not '4097'"},
        {{"--threads", "0", package, device}, 2, "", "--threads takes a whole number from 1 to 1024"},
        {{"--wait", "soon", package, device}, 2, "", "--wait takes"},
        {{"--retries", package, device}, 2, "", "--retries takes"},
        {{package}, 2, "", "no device given"},
        {{}, 2, "", "no package given"},
        {{device, package}, 2, "", "the package comes first"},
        {{scratch.File("missing.upg"), device}, 3, "", "cannot read the package"},
        {{scratch.Path() + "/", device}, 2, "", "no package"},
        {{"--format=yaml", package, device}, 2, "", "option --format takes table or json, not 'yaml'"},
        {{"--json", "--format=table", package, device}, 2, "", "--json contradicts --format=table"},
        {{"--format=table", "--json", package, device}, 2, "", "--json contradicts --format=table"},
        {{"--check"}, 2, "", "--check: no device given"},
        {{"--check", "--retries", "1", device}, 2, "", "--check takes only --json, --format and --devices; --retries"},
        {{"--check", package}, 2, "", "fw.upg"},
        // The capture would empty the package it names.
        {{"--capture", package, "--no-verify", "--no-history", package, device}, 2, "", "is the package itself"},
        {{"--capture", scratch.Path(), "--no-verify", "--no-history", package, device}, 1, "",
         "nothing was sent: cannot write the capture"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Args.empty() ? "" : c.Args[0]);
        const TRun run = RunUpload(scratch, c.Args, {{"KELVO_PASSWORD", Password}});
        EXPECT_EQ(run.Status, c.Status) << run.Err;
        EXPECT_NE(run.Out.find(c.Out), std::string::npos) << run.Out;
        EXPECT_NE(run.Err.find(c.Err), std::string::npos) << run.Err;
    }
    EXPECT_EQ(scratch.Read("fw.upg"), std::string(10, 'c'));
    const std::string help = RunUpload(scratch, {"--help"}).Out;
    for (const char* option : {"--devices", "--password-file", "--parallel", "--wait", "--retries", "--json",
                               "--help", "--version", "KELVO_PASSWORD"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

}  // namespace
