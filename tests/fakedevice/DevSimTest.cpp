// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-devsim: its command line, and the program itself serving the loader.
#include "tests/support/ChildProgram.h"
#include "tests/support/TestFiles.h"
#include "tests/upload/UploadTestSupport.h"
#include "tools/common/ToolOptions.h"
#include "tools/kelvo-devsim/DevSimOptions.h"

#include <algorithm>
#include <arpa/inet.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using namespace KelvoUpload;
using namespace std::chrono_literals;
using namespace UploadTest;

namespace {

// The first command line mixes the spellings on purpose: a value as the next word, a value after
// "=", short names, and numbers both decimal and hexadecimal. Where a default exists, the value
// given differs from it, so an option that was read but not stored would show.
TEST(DevSimOptions, ReadsEveryOption)
{
    const TDevSimOptions options = ParseDevSimOptions(
        {"--address", "127.0.0.7", "-o", "img-{n}.bin", "--uploads=3", "--fault", "wrong-byte",
         "--at-block", "256", "--fault-byte", "0x07", "--password-reply", "6", "--delay", "15", "-q",
         "--timestamps", "--duplicate", "2", "--duplicate-delay", "900", "--lose", "0x03", "--hold", "800"});
    EXPECT_EQ(options.Device.Address, "127.0.0.7");
    EXPECT_EQ(options.Output, "img-{n}.bin");
    EXPECT_EQ(options.Uploads, 3);
    EXPECT_EQ(options.Device.Fault, TDeviceFault::WrongByte);
    EXPECT_EQ(options.Device.FaultBlock, 256);
    EXPECT_EQ(options.Device.FaultByte, 0x07);
    EXPECT_EQ(options.Device.PasswordReply, 0x06);
    EXPECT_EQ(options.Device.Delay, 15ms);
    EXPECT_EQ(options.Device.DuplicateBlock, 2);
    // This delay is counted in microseconds, whereas --delay and --hold are in milliseconds.
    EXPECT_EQ(options.Device.DuplicateDelay, std::chrono::microseconds(900));
    EXPECT_EQ(options.Device.LoseBlock, 3);
    EXPECT_EQ(options.Device.Hold, 800ms);
    EXPECT_TRUE(options.Quiet);
    EXPECT_TRUE(options.Timestamps);
    // No option of this name was given: --timestamps turns it on, and the plain command line below
    // leaves it off.
    EXPECT_TRUE(options.Device.ExactArrival);
    EXPECT_FALSE(options.Device.AnyAddress);

    // An empty command line is valid and yields the defaults. PasswordReply and DuplicateDelay are
    // optionals, so "not given" stays distinct from a given 0.
    const TDevSimOptions plain = ParseDevSimOptions({});
    EXPECT_EQ(plain.Device.Address, "127.0.0.1");
    EXPECT_EQ(plain.Uploads, 0);
    EXPECT_EQ(plain.Device.Fault, TDeviceFault::None);
    EXPECT_FALSE(plain.Device.PasswordReply.has_value());
    EXPECT_FALSE(plain.Timestamps);
    EXPECT_FALSE(plain.Device.ExactArrival);
    EXPECT_EQ(plain.Device.DuplicateBlock, 0);
    EXPECT_FALSE(plain.Device.DuplicateDelay.has_value()) << "both copies in one call";
    EXPECT_EQ(plain.Device.LoseBlock, 0);
    EXPECT_EQ(plain.Device.Hold, 5500ms);

    // The fault kinds that the long command line above did not use, here in the "=" spelling. With
    // None and WrongByte this makes six values checked.
    const std::vector<std::pair<std::string, TDeviceFault>> kinds = {
        {"silent", TDeviceFault::Silent}, {"two-bytes", TDeviceFault::TwoBytes},
        {"empty", TDeviceFault::Empty}, {"other-port", TDeviceFault::OtherPort}};
    for (const auto& [kind, fault] : kinds)
        EXPECT_EQ(ParseDevSimOptions({"--fault=" + kind}).Device.Fault, fault) << kind;
}

TEST(DevSimOptions, RefusesAWrongCommandLineWithAReason)
{
    // Each command line is paired with a part of the message it must cause. Besides ranges and
    // unknown names, the cases hold two rules: an option that refines another is refused without
    // it (--at-block without --fault), and a repeated option is refused even when the value is the
    // same or one of the two uses the short name.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--fault", "loud"}, "unknown --fault 'loud'"},
        {{"--at-block", "0", "--fault", "silent"}, "from 1 to 256"},
        {{"--at-block", "257"}, "from 1 to 256"},
        {{"--at-block", "3"}, "--at-block needs --fault"},
        {{"--fault-byte", "256"}, "from 0 to 255"},
        {{"--delay", "-5"}, "option --delay takes a whole number from 0 to 600000, not '-5'"},
        {{"--uploads", "two"}, "option --uploads takes a whole number"},
        {{"--address"}, "--address needs a value"},
        {{"--quiet=yes"}, "--quiet takes no value"},
        {{"--timestamps=ns"}, "--timestamps takes no value"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--address", "localhost"}, "--address wants a dotted IPv4 address"},
        {{"-a", "127.0.0.2", "--address", "127.0.0.3"}, "--address given twice"},
        {{"--fault", "silent", "--fault=empty"}, "--fault given twice"},
        {{"-n", "1", "--uploads=2"}, "--uploads given twice"},
        {{"-o", "a", "--output", "a"}, "--output given twice"},
        {{"--delay", "1", "--delay", "1"}, "--delay given twice"},
        {{"--duplicate-delay", "20"}, "--duplicate-delay needs --duplicate"},
        {{"--duplicate", "2", "--duplicate-delay", "1000001"}, "from 0 to 1000000"},
    };
    for (const auto& [args, reason] : cases) {
        try {
            // Coming back from this call is the failure, as a wrong command line must throw. Only
            // EUsage is caught, so an exception of an unrelated type fails the test as well. The
            // message below uses the first argument, so a case needs at least one.
            ParseDevSimOptions(args);
            ADD_FAILURE() << args.front() << " was accepted";
        } catch (const KelvoTool::EUsage& error) {
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
        }
    }
}

TEST(DevSimOptions, NumbersTheImageFiles)
{
    // Each {n} is replaced, not just the first, and a name without {n} is left as it is, so
    // several uploads then share one path.
    EXPECT_EQ(ImagePath("img-{n}.bin", 12), "img-12.bin");
    EXPECT_EQ(ImagePath("{n}/{n}", 3), "3/3");
    EXPECT_EQ(ImagePath("image.bin", 2), "image.bin");
}

TEST(DevSimOptions, StampsAreSecondsAndNanosecondsSince1970)
{
    using std::chrono::system_clock;
    // The fraction is padded to nine digits: 5 ns must read .000000005, because .5 would mean half
    // a second. Building the time point from nanoseconds compiles only where system_clock counts
    // that finely, as it does with libstdc++.
    EXPECT_EQ(ArrivalStamp(system_clock::time_point(1765807900s + 123456789ns)), "1765807900.123456789");
    EXPECT_EQ(ArrivalStamp(system_clock::time_point(1765807907s + 5ns)), "1765807907.000000005");
    EXPECT_EQ(ArrivalStamp(system_clock::time_point(0s)), "0.000000000");
}

// Starts kelvo-devsim with Args, its output (standard output and error)
// going to OutputPath, in this process's environment with the variables of
// Env set and its standard input.
TChildProgram DevSim(const std::vector<std::string>& Args, const std::string& OutputPath,
                     const std::map<std::string, std::string>& Env = {})
{
    TProgramStart start;
    // The program's own path comes first, as argv[0], and the caller's arguments follow it.
    start.Argv = {KELVO_DEVSIM_PATH};
    start.Argv.insert(start.Argv.end(), Args.begin(), Args.end());
    start.Environment = TProgramStart::TEnvironment::Inherited;
    start.Env = Env;
    start.Input = TProgramStart::TInput::Inherited;
    start.OutPath = OutputPath;
    // Refusals and usage errors thus land in the same file as the normal lines, and the tests need
    // to search only one.
    start.ErrToOut = true;
    return TChildProgram(start);
}

TEST(DevSimProgram, RefusesANetworkAddressAndSaysWhy)
{
    TScratchDir dir;
    const std::string output = dir.Path() + "/out.txt";
    TChildProgram devsim = DevSim({"--address", "192.168.1.173"}, output);
    ASSERT_TRUE(devsim.Started());
    // The address is well formed, so this is not a usage error, which would exit with 2 as in
    // AWrongCommandLineExitsWithTwo; the device refuses to serve there and exits with 1.
    EXPECT_EQ(devsim.Wait().Status, 1);
    const std::string said = ReadAll(output);
    EXPECT_NE(said.find("not a loopback address"), std::string::npos) << said;
    EXPECT_NE(said.find("--any-address"), std::string::npos) << said;
}

TEST(DevSimProgram, HelpExplainsEveryOption)
{
    TScratchDir dir;
    const std::string output = dir.Path() + "/help.txt";
    TChildProgram devsim = DevSim({"--help"}, output);
    ASSERT_TRUE(devsim.Started());
    EXPECT_EQ(devsim.Wait().Status, 0);
    const std::string help = ReadAll(output);
    // Besides option names the list holds the fault kinds, the exit status heading, the pointer to
    // the manual page and the rule on repeated options. A new option has to be added here by hand
    // to be covered.
    for (const char* option : {"--address", "--any-address", "--output", "--uploads", "--fault", "wrong-byte",
                               "silent", "two-bytes", "empty", "other-port", "--at-block", "--fault-byte",
                               "--password-reply", "--delay", "--duplicate", "--duplicate-delay", "--lose", "--hold", "--timestamps",
                               "--quiet", "--help", "Exit status",
                               "see kelvo-devsim(1)", "may be given once"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST(DevSimProgram, ServesUploadsInARowAndWritesTheirImages)
{
    TScratchDir dir;
    const std::string output = dir.Path() + "/out.txt";
    TChildProgram devsim = DevSim({"--address", "127.0.3.90", "--uploads", "2", "--output", dir.Path() + "/image-{n}.bin"},
                            output);
    ASSERT_TRUE(devsim.Started());
    // Polls for at most 2 s (200 times 10 ms). Without the wait the loader's first datagram could
    // leave before the device has its socket, and UDP would simply lose it.
    for (int i = 0; i < 200 && ReadAll(output).find("listening") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);

    // A block carries 128 bytes of the image. 200 bytes make two blocks, the second one padded;
    // 32768 bytes make exactly 256, so the last block's number no longer fits its byte and goes
    // out as 0x00.
    const std::vector<Bytes> images = {Pattern(200, 1), Pattern(32768, 2)};
    TLoader loader("127.0.3.90");
    for (const Bytes& image : images)
        loader.Upload(dir.Write("fw.upg", image));
    EXPECT_EQ(loader.Host.Messages, (std::vector<std::string>{TRecordingHost::AsteriskMark, TRecordingHost::AsteriskMark}));
    // The device ends by itself after its second upload. Waiting for that here means that both
    // images and the output are complete before they are read below.
    ASSERT_EQ(devsim.Wait().Status, 0);

    // The expected image is the padded one: 200 bytes grow to 256, two whole blocks, filled up
    // with 0x1A. The second image already ends on a block edge and is compared unchanged.
    Bytes first = images[0];
    first.resize(256, 0x1A);
    const std::string written1 = ReadAll(dir.Path() + "/image-1.bin");
    const std::string written2 = ReadAll(dir.Path() + "/image-2.bin");
    EXPECT_EQ(Bytes(written1.begin(), written1.end()), first);
    EXPECT_EQ(Bytes(written2.begin(), written2.end()), images[1]);

    const std::string said = ReadAll(output);
    // The password line is matched only up to the colon before the port, and the last line only up
    // to the path, as those parts differ from run to run.
    for (const char* line : {"upload 1: password, 10 bytes from 127.0.0.1:",
                             "upload 1: block 2 (number byte 0x02), 130 bytes, answered 06\n",
                             "upload 1: end, 1 byte\n",
                             "upload 2: block 256 (number byte 0x00), 130 bytes, answered 06\n",
                             "image of 32768 bytes written to"})
        EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
}

// Polls the output for at most 5 s (500 times 10 ms) and returns false if the line never comes.
// Tests call it before they send anything, since a datagram sent to a port that nobody has opened
// yet is lost.
bool Listening(const std::string& Output)
{
    for (int i = 0; i < 500; ++i) {
        if (ReadAll(Output).find("listening") != std::string::npos)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The datagram lines that kelvo-devsim --timestamps printed, in order: each
// one's arrival stamp, and its text after the stamp.
std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> Stamped(const std::string& Said)
{
    // The whole line has to match, so the opening line and anything else without a stamp is
    // skipped. The fraction must have exactly nine digits, which lets it be read directly as
    // nanoseconds: "1765807907.000000005 upload 1: end, 1 byte" gives 1765807907 s plus 5 ns and
    // the text "upload 1: end, 1 byte".
    static const std::regex stamped(R"((\d+)\.(\d{9}) (.*))");
    std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> lines;
    std::istringstream in(Said);
    for (std::string line; std::getline(in, line);) {
        std::smatch part;
        if (std::regex_match(line, part, stamped))
            lines.emplace_back(std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(part[1])) +
                                                                     std::chrono::nanoseconds(std::stoll(part[2]))),
                               part[3]);
    }
    return lines;
}

TEST(DevSimProgram, StampsEachDatagramWithItsArrival)
{
    // A stamp lies between the moment before the run and the program's end,
    // and is the arrival, not a later moment: the answer to block 1, which
    // the device gives 200 ms after it got the block, came at least 200 ms
    // after the stamp. Block 1 came at least the password wait after the
    // password, as the loader begins that wait once the password has left.
    TScratchDir dir;
    const std::string output = dir.File("out.txt");
    TChildProgram devsim = DevSim({"--address", "127.0.10.70", "--uploads", "1", "--timestamps", "--delay", "200"}, output);
    ASSERT_TRUE(devsim.Started());
    ASSERT_TRUE(Listening(output)) << ReadAll(output);
    // Read from system_clock, like the stamps, because the two are compared directly below; a
    // steady_clock time could not be.
    const auto before = std::chrono::system_clock::now();
    TLoader loader("127.0.10.70", 300ms);
    std::chrono::system_clock::time_point answered;
    // The host's own handler is kept and called first by the new one, so the host still sees its
    // progress while the test adds its measurement.
    const auto showProgress = loader.Host.OnProgress;
    loader.Host.OnProgress = [&](int position) {
        showProgress(position);
        // Position 1 is reported once block 1 has its answer, so this moment includes the device's
        // 200 ms delay.
        if (position == 1)
            answered = std::chrono::system_clock::now();
    };
    loader.Upload(dir.Write("fw.upg", Pattern(200)));
    // The device's exit closes the time span: whatever it stamped must lie before the moment taken
    // next.
    EXPECT_EQ(devsim.Wait(10s).Status, 0);
    const auto after = std::chrono::system_clock::now();

    const std::string said = ReadAll(output);
    EXPECT_EQ(said.rfind("Fake device listening on 127.0.10.70", 0), 0u) << said;
    const auto lines = Stamped(said);
    // 200 bytes make two blocks, so with the password and the end datagram there are four lines.
    // This has to be an ASSERT, as the fixed indices below would otherwise run past the end.
    ASSERT_EQ(lines.size(), 4u) << said;
    EXPECT_EQ(lines[0].second.rfind("upload 1: password, 10 bytes from 127.0.0.1:", 0), 0u) << said;
    EXPECT_EQ(lines[1].second, "upload 1: block 1 (number byte 0x01), 130 bytes, answered 06");
    EXPECT_EQ(lines[2].second, "upload 1: block 2 (number byte 0x02), 130 bytes, answered 06");
    EXPECT_EQ(lines[3].second, "upload 1: end, 1 byte");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_GE(lines[i].first, before) << i;
        EXPECT_LE(lines[i].first, after) << i;
        if (i > 0) {
            // Equal stamps are allowed; only a step backwards is wrong.
            EXPECT_GE(lines[i].first, lines[i - 1].first) << i;
        }
    }
    EXPECT_GE(lines[1].first - lines[0].first, 300ms);
    EXPECT_GE(answered - lines[1].first, 200ms);
}

TEST(DevSimProgram, ShowsNoStampItCannotMakeSureOf)
{
    // In a network namespace of its own, on a link that exists only there,
    // with its loopback down: a datagram from the device's address to itself
    // goes nowhere, so with --timestamps it refuses and says why. Without,
    // it needs no such datagram and serves.
    const std::string script = "ip link add k0 type veth peer name k1 && ip addr add 198.18.9.1/24 dev k0 && ip link set k0 up"
                               " && ip link set k1 up"
                               " && exec \"$0\" --address 198.18.9.1 --any-address \"$@\"";
    // Both runs can use the same link names and address because each unshare starts with an empty
    // network namespace, which vanishes with its last process. Making one needs the right to do
    // so, normally root's.
    for (const bool stamps : {true, false}) {
        TScratchDir dir;
        const std::string output = dir.File("out.txt");
        std::vector<std::string> args{"--uploads", "1"};
        if (stamps)
            args.push_back("--timestamps");
        TProgramStart start;
        // After "sh -c script" the next word becomes $0 and the rest "$@", so the script receives
        // the device's path and its options without any quoting. unshare and the script's final
        // exec replace the process instead of starting a child, so the status and the signal below
        // are the device's own.
        start.Argv = {"/usr/bin/unshare", "--net", "--", "sh", "-c", script, KELVO_DEVSIM_PATH};
        start.Argv.insert(start.Argv.end(), args.begin(), args.end());
        start.Environment = TProgramStart::TEnvironment::Inherited;
        start.OutPath = output;
        start.ErrToOut = true;
        TChildProgram devsim(start);
        ASSERT_TRUE(devsim.Started());
        if (stamps) {
            EXPECT_EQ(devsim.Wait(30s).Status, 1);
            // The output is compared as a whole, not searched: the device must refuse before it
            // prints that it is listening.
            EXPECT_EQ(ReadAll(output),
                      "kelvo-devsim: cannot make sure that the kernel stamps datagrams as they arrive at 198.18.9.1:"
                      " a datagram it sent to itself did not come back within 1 s (is the loopback interface"
                      " down?)\n");
        } else {
            EXPECT_TRUE(Listening(output)) << ReadAll(output);
            // No loader ever comes in this run, so the device would wait for its one upload
            // without end; the signal stops it.
            devsim.Signal(SIGTERM);
            devsim.Wait(10s);
        }
    }
}

// A UDP socket of its own, connected to a device's port 9933.
class TSender {
public:
    explicit TSender(const std::string& Address)
    {
        // Connecting a UDP socket sends nothing. It fixes the peer, so send needs no address and
        // recv yields only what comes from the device's address and port, and it gives the socket
        // a local port of its own, which is what makes two TSenders different senders to the
        // device.
        FFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        sockaddr_in device{};
        device.sin_family = AF_INET;
        device.sin_port = htons(9933);
        inet_pton(AF_INET, Address.c_str(), &device.sin_addr);
        EXPECT_EQ(connect(FFd, reinterpret_cast<const sockaddr*>(&device), sizeof device), 0);
    }
    ~TSender() { close(FFd); }
    // The object owns its descriptor and closes it in the destructor; a copy would close the same
    // number a second time, perhaps after it had been given to another file.
    TSender(const TSender&) = delete;
    TSender& operator=(const TSender&) = delete;

    void Send(const Bytes& Datagram) { EXPECT_EQ(send(FFd, Datagram.data(), Datagram.size(), 0), static_cast<ssize_t>(Datagram.size())); }
    // The next datagram that comes within Wait, or nothing.
    std::optional<Bytes> Receive(std::chrono::milliseconds Wait)
    {
        pollfd watched{FFd, POLLIN, 0};
        // A time-out gives 0 and an error -1; both count as nothing received.
        if (poll(&watched, 1, static_cast<int>(Wait.count())) <= 0)
            return std::nullopt;
        // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is never cut short.
        Bytes buffer(65536);
        const ssize_t got = recv(FFd, buffer.data(), buffer.size(), 0);
        // Shrinks the buffer to what came. A failed recv gives -1, which is raised to 0, so the
        // caller gets an empty datagram and not nullopt.
        buffer.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        return buffer;
    }

private:
    int FFd = -1;
};

TEST(FakeDevice, StampsTheArrivalOfADatagramItReadsLate)
{
    // The datagram comes as soon as the device is made and is read well
    // after: its stamp is the moment it arrived, not the moment it was read.
    // The kernel stamps arrivals only once some socket has asked for it, and
    // begins doing so some milliseconds after the first one asks.
    TDeviceOptions options;
    options.Address = "127.0.10.71";
    // Made before the sender, so its socket is there to queue the datagram. Nothing is read until
    // ServeOne is called, so the test needs no second thread.
    TFakeDevice device(options);
    TSender sender("127.0.10.71");
    const auto before = std::chrono::system_clock::now();
    sender.Send(Bytes{'p', 'w'});
    std::this_thread::sleep_for(100ms);
    // Taken after the 100 ms pause and before ServeOne. A stamp made when the datagram is read
    // would be later than this, and the last check would fail.
    const auto read = std::chrono::system_clock::now();
    ASSERT_TRUE(device.ServeOne(10s));
    const std::vector<TDeviceDatagram> got = device.Datagrams();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Kind, TDatagramKind::Password);
    EXPECT_GE(got[0].Arrived, before);
    EXPECT_LT(got[0].Arrived, read);
}

// Builds a block as the loader sends it: 0x01, the number byte, then 128 bytes of image. Only the
// low eight bits of Number are kept, so 256 would give 0x00.
Bytes BlockDatagram(int Number, unsigned char Fill)
{
    Bytes block(130, Fill);
    block[0] = 0x01;
    block[1] = static_cast<unsigned char>(Number);
    return block;
}

TEST(DevSimProgram, AnUploadBelongsToItsSenderAndStrangersAreIgnored)
{
    // Each upload meets a stranger after its second block: a datagram from
    // another port that looks like a password, a block or an end datagram.
    const struct {
        const char* Kind;
        Bytes Datagram;
    } strangers[] = {
        {"password", Bytes{'p', 'w'}},
        {"block", BlockDatagram(3, 0xEE)},
        {"end", Bytes{0x04}},
    };
    TScratchDir dir;
    const std::string output = dir.File("out.txt");
    TChildProgram devsim = DevSim({"--address", "127.0.10.20", "--uploads", "3", "--output", dir.File("image-{n}.bin")}, output);
    ASSERT_TRUE(devsim.Started());
    ASSERT_TRUE(Listening(output)) << ReadAll(output);

    int upload = 0;
    for (const auto& stranger : strangers) {
        ++upload;
        // The seed changes with each upload, so an image stored under the wrong number is noticed.
        const Bytes image = Pattern(1000, static_cast<unsigned>(upload));
        TSender other("127.0.10.20");
        TLoader loader("127.0.10.20");
        const auto showProgress = loader.Host.OnProgress;
        // Runs inside Upload when block 2 has been answered, so the stranger's datagram reaches
        // the device in the middle of an upload, between two blocks of the rightful sender.
        loader.Host.OnProgress = [&](int position) {
            showProgress(position);
            if (position == 2)
                other.Send(stranger.Datagram);
        };
        loader.Upload(dir.Write("fw.upg", image));

        EXPECT_EQ(loader.Host.Messages, std::vector<std::string>{TRecordingHost::AsteriskMark}) << stranger.Kind;
        // 1000 bytes fill seven blocks and part of an eighth (7 x 128 = 896), hence 8 here and
        // 1024 bytes in the image below.
        EXPECT_EQ(loader.Host.Progress, 8) << stranger.Kind;
        // The upload is over by now, so an answer given during it would already be waiting in the
        // socket; the 100 ms only allow for a late one.
        EXPECT_FALSE(other.Receive(100ms).has_value()) << "the stranger was answered: " << stranger.Kind;
        Bytes sent = image;
        sent.resize(1024, 0x1A);
        const std::string written = ReadAll(dir.File("image-" + std::to_string(upload) + ".bin"));
        EXPECT_EQ(Bytes(written.begin(), written.end()), sent) << stranger.Kind;
    }
    EXPECT_EQ(devsim.Wait(10s).Status, 0);
    const std::string said = ReadAll(output);
    // Sizes and upload numbers follow the order of the strangers: 2 bytes in upload 1, 130 in
    // upload 2, 1 in upload 3. The port is left out, as the system chooses it.
    for (const std::string line : {"stranger: 2 bytes from 127.0.0.1:", "during upload 1, ignored\n",
                                   "stranger: 130 bytes from", "during upload 2, ignored\n",
                                   "stranger: 1 byte from", "during upload 3, ignored\n",
                                   "upload 3: image of 1024 bytes written to"})
        EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
    // The stranger's password must not have opened an upload of its own, neither at once nor
    // later.
    EXPECT_EQ(said.find("upload 4"), std::string::npos) << said;
}

TEST(DevSimProgram, AnUploadEndedByItsFaultCountsOnceItsLoaderIsQuiet)
{
    // Each case on its own device and thread, so that their waits overlap.
    struct TCase {
        // Every device listens on the same port, 9933, so those that run at the same time need
        // different loopback addresses.
        std::string Address;
        std::vector<std::string> Args;
        int Runs;  // loader runs, one after the other
        std::string Shown;
        // The texts that end in "5." leave the fraction open, as the measured quiet varies a
        // little from run to run.
        std::string Says;
    };
    // Without --at-block the fault strikes block 1. The faulty block counts as received even if it
    // got no answer, hence 3 blocks for "silent" at block 3. In the last case the second run
    // starts before the quiet is over, so its password ends the first upload and no waiting time
    // is named.
    const std::vector<TCase> cases = {
        {"127.0.10.30", {"--fault", "wrong-byte", "--at-block", "2"}, 1, "Invalid ACK",
         "upload 1: over after the fault, 2 blocks: its loader has been quiet for 5."},
        {"127.0.10.31", {"--fault", "silent", "--at-block", "3"}, 1, "Time Out",
         "upload 1: over after the fault, 3 blocks: its loader has been quiet for 5."},
        {"127.0.10.32", {"--fault", "two-bytes"}, 1, "Time Out", "upload 1: over after the fault, 1 block"},
        {"127.0.10.34", {"--fault", "wrong-byte", "--uploads", "2"}, 2, "Invalid ACK",
         "upload 1: over after the fault, 1 block: the next upload began; served, no image written\n"},
    };
    TScratchDir dir;
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run. All else is captured by reference and outlives them, as they are joined before the
        // test returns.
        runs.emplace_back([&, i] {
            const TCase& c = cases[i];
            // Each its own package: a loader holds its package locked.
            const std::string package = dir.Write("fw-" + std::to_string(i) + ".upg", Pattern(1000));
            const std::string output = dir.File("out-" + std::to_string(i) + ".txt");
            std::vector<std::string> args{"--address", c.Address, "--timestamps"};
            args.insert(args.end(), c.Args.begin(), c.Args.end());
            // A second --uploads would be refused as given twice, so the default is added only
            // where the case has none.
            if (std::find(args.begin(), args.end(), "--uploads") == args.end())
                args.insert(args.end(), {"--uploads", "1"});
            TChildProgram devsim = DevSim(args, output);
            ASSERT_TRUE(devsim.Started());
            ASSERT_TRUE(Listening(output));
            for (int run = 0; run < c.Runs; ++run) {
                TLoader loader(c.Address);
                loader.Upload(package);
                // Looks at the last error only. The device goes on to the next run without a
                // restart, so a second loader must meet the same fault as the first.
                EXPECT_EQ(loader.Host.Errors().back(), c.Shown) << c.Address;
            }
            EXPECT_EQ(devsim.Wait(15s).Status, 0) << c.Address << "\n" << ReadAll(output);
            const auto exited = std::chrono::system_clock::now();
            // It waited for the loader to go quiet, not a moment less than the
            // reply time-out after the last datagram, by its own stamp of it.
            const auto stamped = Stamped(ReadAll(output));
            // back() on an empty list is undefined, so a run without stamped lines has to stop
            // here.
            ASSERT_FALSE(stamped.empty()) << c.Address;
            EXPECT_GE(exited - stamped.back().first, 5s) << c.Address;
            const std::string said = ReadAll(output);
            EXPECT_NE(said.find(c.Says), std::string::npos) << c.Says << "\n" << said;
        });
    }
    for (std::thread& run : runs)
        run.join();
}

TEST(DevSimProgram, AnUploadWhoseLoaderWentAwayIsAbandonedAndTheNextServed)
{
    // The loader's own failure (its package cut short) ends its run where the
    // device sees no reason: after its quiet the device serves the next one.
    TScratchDir dir;
    const std::string output = dir.File("out.txt");
    TChildProgram devsim = DevSim({"--address", "127.0.10.40", "--uploads", "1", "--output", dir.File("image.bin")}, output);
    ASSERT_TRUE(devsim.Started());
    ASSERT_TRUE(Listening(output));
    const std::string package = dir.Write("fw.upg", Pattern(1000));
    {
        // The inner block ends this loader before the second one starts: a loader holds its
        // package locked, and fw.upg is written again below.
        TLoader loader("127.0.10.40");
        loader.Host.OnProgress = [&](int position) {
            // Two blocks are 256 bytes. Cut to 300, the package has only 44 of the 128 bytes that
            // block 3 needs, so the loader fails to read it and sends nothing more.
            if (position == 2)
                truncate(package.c_str(), 300);
        };
        loader.Upload(package);
        EXPECT_EQ(loader.Host.Errors(), std::vector<std::string>{"Could Not Read File"});
    }
    // Once the device has given it up, after 5.5 s of quiet, comes the next.
    for (int i = 0; i < 2000 && ReadAll(output).find("upload 1: abandoned") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    const Bytes image = Pattern(200, 9);
    TLoader loader("127.0.10.40");
    loader.Upload(dir.Write("fw.upg", image));
    EXPECT_EQ(loader.Host.Messages, std::vector<std::string>{TRecordingHost::AsteriskMark});
    // --uploads is 1, yet the device went on after the first upload: an abandoned upload does not
    // count towards the limit, unlike one that its own fault ended.
    EXPECT_EQ(devsim.Wait(10s).Status, 0);
    const std::string said = ReadAll(output);
    EXPECT_NE(said.find("upload 1: abandoned after 2 blocks: its loader has been quiet for 5."), std::string::npos) << said;
    // The abandoned upload has still used up its number, so the served one is upload 2.
    EXPECT_NE(said.find("upload 2: image of 256 bytes written to"), std::string::npos) << said;
    Bytes sent = image;
    sent.resize(256, 0x1A);
    const std::string written = ReadAll(dir.File("image.bin"));
    EXPECT_EQ(Bytes(written.begin(), written.end()), sent);
}

// A network that duplicates a reply and then loses a block: the device says
// so for each datagram, and gives the upload up after its hold, not after the
// usual 5.5 s.
TEST(DevSimProgram, DuplicatesLosesAndHoldsAsAsked)
{
    TScratchDir dir;
    const std::string output = dir.File("out.txt");
    TChildProgram devsim = DevSim({"--address", "127.0.24.30", "--uploads", "1", "--duplicate", "2", "--lose", "3",
                             "--hold", "1500"},
                            output);
    ASSERT_TRUE(devsim.Started());
    ASSERT_TRUE(Listening(output)) << ReadAll(output);
    TLoader loader("127.0.24.30", 20ms, 400ms);
    // Block 3 goes out only once the device says it answered block 2 twice:
    // both copies are then waiting in the link, as a network that duplicates
    // a reply delivers them (a copy that comes after block 3 left cannot be
    // told from block 3's reply).
    const auto showProgress = loader.Host.OnProgress;
    loader.Host.OnProgress = [&](int position) {
        showProgress(position);
        // Bounds the wait below: if the device never reports the two copies, the test goes on
        // after 20 s and fails at its checks instead of hanging.
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        // The position is tested first, so at other blocks the output file is not read at all and
        // the loader is not held up.
        while (position == 2 && ReadAll(output).find("answered 06, twice") == std::string::npos &&
               std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(1ms);
    };
    loader.Upload(dir.Write("fw.upg", Pattern(1000)));
    // The lost block gets no reply, so the run ends in a time-out although a spare 06 for block 2
    // had been waiting in the socket.
    EXPECT_EQ(loader.Sequence.Result().Ending, TRunEnding::TimeOut);
    EXPECT_EQ(devsim.Wait(20s).Status, 0);
    const std::string said = ReadAll(output);
    EXPECT_NE(said.find("upload 1: block 2 (number byte 0x02), 130 bytes, answered 06, twice"), std::string::npos)
        << said;
    EXPECT_NE(said.find("upload 1: block 3 (number byte 0x03), 130 bytes, lost on the way"), std::string::npos)
        << said;
    // The lost block is not counted: the loader sent three, the device owns to two. This differs
    // from the "silent" fault, where the unanswered block is included.
    const std::string quiet = "upload 1: over after the fault, 2 blocks: its loader has been quiet for ";
    const std::size_t at = said.find(quiet);
    // Needed before the sum below: with npos the offset would wrap round and point at unrelated
    // text.
    ASSERT_NE(at, std::string::npos) << said;
    const double seconds = std::stod(said.substr(at + quiet.size()));
    // stod stops at the first character that is no part of the number, so the unit may follow. At
    // least 1.5 s shows that the hold was kept; less than 5 s that it replaced the default of 5500
    // ms.
    EXPECT_GE(seconds, 1.5);
    EXPECT_LT(seconds, 5.0) << "the usual hold, not the one asked for";
}

// Takes the resident size from the VmRSS line that Linux shows for a process, such as "VmRSS:
// 5120 kB": the six characters of the label are cut off, and stol skips the blanks and stops at
// the unit. The result is -1 if the process is gone or has no such line.
long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST(DevSimProgram, ALongSessionStaysSmall)
{
    // Uploads from one socket, each of 250 blocks with a 64000-byte datagram
    // before every block; each block's answer shows that the device has taken
    // both. What a finished upload got must not stay behind.
    TScratchDir dir;
    const std::string output = dir.File("out.txt");
    // Under AddressSanitizer, freed memory is held back for a while to catch
    // late uses; without that the figure shows what the program keeps.
    TChildProgram devsim = DevSim({"--address", "127.0.10.50", "--quiet"}, output,
                            {{"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=0"}});
    ASSERT_TRUE(devsim.Started());
    ASSERT_TRUE(Listening(output));
    TSender loader("127.0.10.50");
    const Bytes big(64000, 0x55);
    // Sender and device go in step: the next pair leaves only after the block's answer, so the
    // device's receive queue does not overflow and drop datagrams. The first reply received must
    // be the block's 06, which also shows that neither the password nor the big datagram is
    // answered.
    const auto upload = [&] {
        loader.Send(Bytes{'p', 'w'});
        for (int block = 1; block <= 250; ++block) {
            loader.Send(big);
            loader.Send(BlockDatagram(block, static_cast<unsigned char>(block)));
            const std::optional<Bytes> answer = loader.Receive(2000ms);
            ASSERT_TRUE(answer.has_value()) << "block " << block;
            ASSERT_EQ(*answer, Bytes{0x06});
        }
        loader.Send(Bytes{0x04});
    };
    // The first upload comes before the first measurement, so memory that the device takes once
    // and uses again is in the baseline and only growth over the five later uploads counts.
    upload();
    const long before = ResidentKiB(devsim.Pid());
    for (int i = 0; i < 5; ++i)
        upload();
    // The end datagram gets no answer to wait for, so the device is given a moment to finish the
    // last upload.
    std::this_thread::sleep_for(100ms);
    const long after = ResidentKiB(devsim.Pid());
    // Started without --uploads, the device serves until it is told to stop.
    devsim.Signal(SIGTERM);
    devsim.Wait(5s);
    // A failed reading gives -1, and the difference below would then mean nothing.
    ASSERT_GT(before, 0);
    // Kept, the datagrams alone would be 80 MB.
    EXPECT_LT(after - before, 8 * 1024) << "resident " << before << " KiB, then " << after << " KiB";
}

TEST(DevSimProgram, AWrongCommandLineExitsWithTwo)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--address", "300.1.1.1"}, "--address wants a dotted IPv4 address such as 127.0.0.2, not '300.1.1.1'"},
        {{"--address", "127.0.10.60", "-a", "127.0.10.61"}, "option --address given twice"},
        {{"--uploads", "1", "-n", "1"}, "option --uploads given twice"},
    };
    TScratchDir dir;
    for (const auto& [args, says] : cases) {
        const std::string output = dir.File("out.txt");
        TChildProgram devsim = DevSim(args, output);
        ASSERT_TRUE(devsim.Started());
        // Status 2 marks a command line that cannot be used; a well-formed one that the device
        // declines to serve exits with 1.
        EXPECT_EQ(devsim.Wait(10s).Status, 2) << says;
        EXPECT_NE(ReadAll(output).find("kelvo-devsim: " + says), std::string::npos) << ReadAll(output);
    }
}

}  // namespace
