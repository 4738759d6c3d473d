// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-devsim: its command line, and the program itself serving the loader.
#include "tests/upload/UploadTestSupport.h"
#include "tools/kelvo-devsim/DevSimOptions.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

// Checks the option parser and the image naming by direct calls, then runs the built program as a
// child process and judges it by its exit status, its captured output and the image files it
// leaves. The program tests go one way: Spawn starts the child with both output streams in a
// scratch file, ExitStatus waits for its end, and ReadAll fetches the text once the child can
// write no more. The upload test also polls that file earlier, to learn when the child listens.
extern char** environ;

using namespace std::chrono_literals;
using namespace UploadTest;

namespace {

TEST(DevSimOptions, ReadsEveryOption)
{
    // Mixes the separate form (--at-block 256), the joined form (--uploads=3) and the short names,
    // with numbers in decimal and in hex.
    const TDevSimOptions options = ParseDevSimOptions(
        {"--address", "127.0.0.7", "-o", "img-{n}.bin", "--uploads=3", "--fault", "wrong-byte",
         "--at-block", "256", "--fault-byte", "0x07", "--password-reply", "6", "--delay", "15", "-q"});
    EXPECT_EQ(options.Device.Address, "127.0.0.7");
    EXPECT_EQ(options.Output, "img-{n}.bin");
    EXPECT_EQ(options.Uploads, 3);
    EXPECT_EQ(options.Device.Fault, TDeviceFault::WrongByte);
    EXPECT_EQ(options.Device.FaultBlock, 256);
    EXPECT_EQ(options.Device.FaultByte, 0x07);
    EXPECT_EQ(options.Device.PasswordReply, 0x06);
    EXPECT_EQ(options.Device.Delay, 15ms);
    EXPECT_TRUE(options.Quiet);
    EXPECT_FALSE(options.Device.AnyAddress);

    const TDevSimOptions plain = ParseDevSimOptions({});
    EXPECT_EQ(plain.Device.Address, "127.0.0.1");
    EXPECT_EQ(plain.Uploads, 0);
    EXPECT_EQ(plain.Device.Fault, TDeviceFault::None);
    // No reply byte given is a state of its own, distinct from a reply byte of 0.
    EXPECT_FALSE(plain.Device.PasswordReply.has_value());

    const std::vector<std::pair<std::string, TDeviceFault>> kinds = {
        {"silent", TDeviceFault::Silent}, {"two-bytes", TDeviceFault::TwoBytes},
        {"empty", TDeviceFault::Empty}, {"other-port", TDeviceFault::OtherPort}};
    for (const auto& [kind, fault] : kinds)
        EXPECT_EQ(ParseDevSimOptions({"--fault=" + kind}).Device.Fault, fault) << kind;
}

TEST(DevSimOptions, RefusesAWrongCommandLineWithAReason)
{
    // Each reason is a fragment of the message. The 257 comes without --fault and must still be
    // refused for its range; the 3 is in range, so there the missing --fault is the reason.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--fault", "loud"}, "unknown --fault 'loud'"},
        {{"--at-block", "0", "--fault", "silent"}, "from 1 to 256"},
        {{"--at-block", "257"}, "from 1 to 256"},
        {{"--at-block", "3"}, "--at-block needs --fault"},
        {{"--fault-byte", "256"}, "from 0 to 255"},
        {{"--delay", "-5"}, "--delay wants a number"},
        {{"--uploads", "two"}, "--uploads wants a number"},
        {{"--address"}, "--address needs a value"},
        {{"--quiet=yes"}, "--quiet takes no value"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
    };
    for (const auto& [args, reason] : cases) {
        try {
            ParseDevSimOptions(args);
            // Notes the failure and goes on with the next case; an exception of another type would
            // leave the loop and fail the test.
            ADD_FAILURE() << args.front() << " was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
        }
    }
}

TEST(DevSimOptions, NumbersTheImageFiles)
{
    EXPECT_EQ(ImagePath("img-{n}.bin", 12), "img-12.bin");
    // Every {n} is replaced, not just the first; a name without one stays the same for any upload
    // number.
    EXPECT_EQ(ImagePath("{n}/{n}", 3), "3/3");
    EXPECT_EQ(ImagePath("image.bin", 2), "image.bin");
}

// Runs kelvo-devsim with Args, its output going to OutputPath.
pid_t Spawn(const std::vector<std::string>& Args, const std::string& OutputPath)
{
    std::vector<std::string> all = {KELVO_DEVSIM_PATH};
    all.insert(all.end(), Args.begin(), Args.end());
    // These pointers lead into the strings of all, which must not change or go away before
    // posix_spawn has returned.
    std::vector<char*> argv;
    for (std::string& arg : all)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters: stdout goes to the file first, then stderr becomes a copy of it. The
    // other way round, stderr would go to the stdout of the test itself.
    posix_spawn_file_actions_addopen(&actions, 1, OutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number, 0 for success. Callers must check for -1 before
    // ExitStatus, as waitpid(-1) would wait for any child.
    return failed ? -1 : pid;
}

int ExitStatus(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which equals no exit status. The wait also reaps the
    // child, so call this once for each pid.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DevSimProgram, RefusesANetworkAddressAndSaysWhy)
{
    TScratchDir dir;
    const std::string output = dir.Path() + "/out.txt";
    const pid_t pid = Spawn({"--address", "192.168.1.173"}, output);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ExitStatus(pid), 1);
    const std::string said = ReadAll(output);
    EXPECT_NE(said.find("not a loopback address"), std::string::npos) << said;
    EXPECT_NE(said.find("--any-address"), std::string::npos) << said;
}

TEST(DevSimProgram, HelpExplainsEveryOption)
{
    TScratchDir dir;
    const std::string output = dir.Path() + "/help.txt";
    const pid_t pid = Spawn({"--help"}, output);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ExitStatus(pid), 0);
    const std::string help = ReadAll(output);
    for (const char* option : {"--address", "--any-address", "--output", "--uploads", "--fault", "wrong-byte",
                               "silent", "two-bytes", "empty", "other-port", "--at-block", "--fault-byte",
                               "--password-reply", "--delay", "--quiet", "--help", "Exit status"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST(DevSimProgram, ServesUploadsInARowAndWritesTheirImages)
{
    TScratchDir dir;
    const std::string output = dir.Path() + "/out.txt";
    const pid_t pid = Spawn({"--address", "127.0.3.90", "--uploads", "2", "--output", dir.Path() + "/image-{n}.bin"},
                            output);
    ASSERT_GT(pid, 0);
    // Waits up to 200 times 10 ms, about 2 s, for the child to listen. Running out of tries is not
    // a failure here; the checks below would show it.
    for (int i = 0; i < 200 && ReadAll(output).find("listening") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);

    // The sizes pick two edges of the 128-byte blocks: 200 bytes leave the second block part full,
    // and 32768 bytes make exactly 256 blocks, one more than a number byte can count.
    const std::vector<Bytes> images = {Pattern(200, 1), Pattern(32768, 2)};
    TLoader loader("127.0.3.90");
    for (const Bytes& image : images)
        loader.Sequence.Upload(dir.Write("fw.upg", image));
    EXPECT_EQ(loader.Host.Messages, (std::vector<std::string>{TPollHost::AsteriskMark, TPollHost::AsteriskMark}));
    // The child ends by itself after its two uploads; waiting here means the images are complete
    // when they are read.
    ASSERT_EQ(ExitStatus(pid), 0);

    Bytes first = images[0];
    // The device gets whole blocks, so the written image carries 56 bytes of padding: 200 becomes
    // 256. The second image fills its blocks and is compared as it is.
    first.resize(256, 0x1A);
    const std::string written1 = ReadAll(dir.Path() + "/image-1.bin");
    const std::string written2 = ReadAll(dir.Path() + "/image-2.bin");
    EXPECT_EQ(Bytes(written1.begin(), written1.end()), first);
    EXPECT_EQ(Bytes(written2.begin(), written2.end()), images[1]);

    const std::string said = ReadAll(output);
    // The number byte is the low byte of the block number, so block 256 shows as 0x00.
    for (const char* line : {"upload 1: password, 10 bytes from 127.0.0.1:",
                             "upload 1: block 2 (number byte 0x02), 130 bytes, answered 06\n",
                             "upload 1: end, 1 byte\n",
                             "upload 2: block 256 (number byte 0x00), 130 bytes, answered 06\n",
                             "image of 32768 bytes written to"})
        EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
}

}  // namespace
