// SPDX-License-Identifier: GPL-3.0-or-later
// Secrets and bounds: kelvo-upload and kelvo-pkg cannot be dumped or read by
// another user, the memory a core dump would hold has no password in it while
// an upload waits, a signal ends the wait for a password FIFO as any other
// interrupt, and kelvo-pkg bounds what a passphrase file and a secret key's
// scrypt parameters may cost, and writes both keys or neither. Fake devices
// on 127.0.28.x.
#include "tests/support/TestFiles.h"
#include "tests/tools/UploadToolSupport.h"
#include "tests/upload/UploadTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sodium.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace UploadToolTest;
using ::testing::HasSubstr;
using std::chrono::milliseconds;

constexpr const char* Password = "Xq7-core-canary-28";
constexpr const char* Nobody = "65534";

// AddressSanitizer's runtime reads the environment from /proc/self/environ
// into a buffer of its own before the program starts: a copy of
// KELVO_PASSWORD that no program of a sanitizer build can wipe. (The tools
// are built as the tests are.)
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t SanitizerEnvironmentCopies = 1;
#else
constexpr std::size_t SanitizerEnvironmentCopies = 0;
#endif

TProgramStart PkgStart(const std::vector<std::string>& Args, const std::vector<std::string>& Wrapper = {})
{
    TProgramStart start;
    start.Argv = Wrapper;
    start.Argv.push_back(KELVO_PKG_PROGRAM);
    start.Argv.insert(start.Argv.end(), Args.begin(), Args.end());
    start.NewSession = true;
    return start;
}

TRun Pkg(const std::vector<std::string>& Args) { return RunProgram(PkgStart(Args), std::chrono::seconds(30)); }

// Waits until the process Pid waits for a FIFO's writer; false after Timeout.
bool Sleeping(pid_t Pid, milliseconds Timeout = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + Timeout;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream wchan("/proc/" + std::to_string(Pid) + "/wchan");
        std::string where;
        std::getline(wchan, where);
        // Opening a FIFO waits for its writer; reading one waits in pipe_read.
        if (where == "wait_for_partner" || where.find("pipe") != std::string::npos)
            return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

// Waits until the device got a datagram; false after a while.
bool FirstDatagram(const TFakeDevice& Device)
{
    for (int i = 0; i < 1000 && Device.Datagrams().empty(); ++i)
        std::this_thread::sleep_for(milliseconds(20));
    return !Device.Datagrams().empty();
}

// The real user id of Pid, and the owner of its /proc files: root's for a
// process that is not dumpable.
std::pair<uid_t, uid_t> UserAndProcOwner(pid_t Pid)
{
    std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
    std::string line;
    uid_t user = 0;
    while (std::getline(status, line))
        if (line.starts_with("Uid:"))
            user = static_cast<uid_t>(std::stoul(line.substr(4)));
    struct stat info {};
    stat(("/proc/" + std::to_string(Pid) + "/mem").c_str(), &info);
    return {user, info.st_uid};
}

// What a core dump of Pid would hold: every readable mapping that is not
// marked to be left out of dumps. Nothing when the memory cannot be read.
std::optional<std::string> DumpableMemory(pid_t Pid)
{
    const std::string proc = "/proc/" + std::to_string(Pid);
    std::ifstream smaps(proc + "/smaps");
    const int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (!smaps || mem < 0)
        return std::nullopt;
    struct TMapping {
        unsigned long long From = 0, To = 0;
        bool Readable = false, DontDump = false;
    };
    std::vector<TMapping> mappings;
    std::string line;
    while (std::getline(smaps, line)) {
        unsigned long long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, perms) == 3 && line[0] != 'V') {
            mappings.push_back({from, to, perms[0] == 'r', false});
        } else if (line.starts_with("VmFlags:") && !mappings.empty()) {
            mappings.back().DontDump = line.find(" dd") != std::string::npos;
        }
    }
    std::string memory;
    std::vector<char> buffer(1 << 20);
    for (const TMapping& mapping : mappings) {
        if (!mapping.Readable || mapping.DontDump)
            continue;
        for (unsigned long long at = mapping.From; at < mapping.To; at += buffer.size()) {
            const std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(buffer.size(), mapping.To - at));
            const ssize_t got = pread(mem, buffer.data(), want, static_cast<off_t>(at));
            if (got <= 0)
                break;  // [vvar] and the like
            memory.append(buffer.data(), static_cast<std::size_t>(got));
        }
    }
    close(mem);
    return memory;
}

std::size_t Occurrences(const std::string& Text, const std::string& What)
{
    std::size_t count = 0;
    for (std::size_t at = Text.find(What); at != std::string::npos; at = Text.find(What, at + 1))
        ++count;
    return count;
}

// While kelvo-upload waits after the password, the memory a core would hold
// has no copy of it (the one copy is in memory left out of dumps); and the
// process, run as another user, is not dumpable: its /proc files are root's.
TEST(Secrets, UploadKeepsThePasswordOutOfDumps)
{
    TScratchDir scratch;
    chmod(scratch.Path().c_str(), 0755);
    const std::string package = scratch.Write("fw.upg", std::string(2000, 's'));
    const std::string passwordFile = scratch.Write("password", std::string(Password) + "\n");
    chmod(package.c_str(), 0644);
    chmod(passwordFile.c_str(), 0644);
    struct TCase {
        const char* Name;
        std::vector<std::string> Wrapper;
        std::string Address;
        bool FromEnvironment = false;  // KELVO_PASSWORD, which is wiped once read, in place of the file
    };
    const std::vector<TCase> cases = {
        {"as the user running the test", {}, "127.0.28.50"},
        {"from the environment", {}, "127.0.28.52", true},
        {"as nobody", {"/usr/bin/setpriv", std::string("--reuid=") + Nobody, std::string("--regid=") + Nobody,
                       "--clear-groups"}, "127.0.28.51"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Wrapper.empty() && geteuid() != 0) {
            GTEST_SKIP() << "needs root to run kelvo-upload as nobody";
        }
        const auto device = UploadTest::Device(c.Address);
        // A folder of no key that nobody too can read (the harness's is the
        // test user's alone, and an unreadable one refuses).
        TScratchDir keys;
        chmod(keys.Path().c_str(), 0755);
        std::vector<std::string> args = {"--json", "--no-history", "--wait", "60000", package, c.Address};
        std::map<std::string, std::string> env = {{"KELVO_TRUSTED_KEYS", keys.Path()}};
        if (c.FromEnvironment)
            env["KELVO_PASSWORD"] = Password;
        else
            args.insert(args.begin(), {"--password-file", passwordFile});
        TProgram program(scratch, args, env, "", c.Wrapper);
        ASSERT_TRUE(FirstDatagram(*device)) << "the password never arrived";
        const std::vector<unsigned char> sent = device->Datagrams().at(0).Bytes;
        EXPECT_EQ(std::string(sent.begin(), sent.end()), Password);
        const auto [user, owner] = UserAndProcOwner(program.Pid());
        if (c.Wrapper.empty()) {
            const std::optional<std::string> memory = DumpableMemory(program.Pid());
            if (!memory)
                GTEST_SKIP() << "cannot read the memory of kelvo-upload here (" << std::strerror(errno) << ")";
            EXPECT_GT(memory->size(), 1u << 20);
            EXPECT_THAT(*memory, HasSubstr("--no-history"));  // its arguments are there
            EXPECT_EQ(Occurrences(*memory, Password), c.FromEnvironment ? SanitizerEnvironmentCopies : 0u)
                << "copies of the password a core dump would hold";
        } else {
            EXPECT_EQ(user, static_cast<uid_t>(std::stoul(Nobody)));
            EXPECT_EQ(owner, 0u) << "kelvo-upload is dumpable: its /proc files belong to its own user";
        }
        program.Signal(SIGTERM);
        EXPECT_EQ(program.Wait().Status, 143);
    }
}

// kelvo-pkg waiting for a passphrase (a FIFO nobody writes) is not dumpable
// either.
TEST(Secrets, PkgIsNotDumpable)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run kelvo-pkg as nobody";
    TScratchDir scratch;
    chmod(scratch.Path().c_str(), 0777);
    const std::string fifo = scratch.File("phrase");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    TChildProgram program(PkgStart({"keygen", "-p", scratch.File("k.pub"), "-s", scratch.File("k.key"),
                                    "--passphrase-file", fifo},
                                   {"/usr/bin/setpriv", std::string("--reuid=") + Nobody,
                                    std::string("--regid=") + Nobody, "--clear-groups"}));
    ASSERT_TRUE(Sleeping(program.Pid())) << "kelvo-pkg did not wait for the FIFO";
    const auto [user, owner] = UserAndProcOwner(program.Pid());
    EXPECT_EQ(user, static_cast<uid_t>(std::stoul(Nobody)));
    EXPECT_EQ(owner, 0u) << "kelvo-pkg is dumpable: its /proc files belong to its own user";
    program.Signal(SIGTERM);
    program.Wait();
}

// A signal while kelvo-upload waits for a password FIFO that nobody writes
// ends it as every other interrupt does; nothing is sent.
TEST(Secrets, SignalDuringThePasswordFifoWait)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", std::string(2000, 'f'));
    const std::string fifo = scratch.File("password");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto device = UploadTest::Device("127.0.28.60");
    for (const auto& [signal, status] : std::vector<std::pair<int, int>>{{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
        SCOPED_TRACE(signal);
        TProgram program(scratch, {"--json", "--no-history", "--password-file", fifo, package, "127.0.28.60"});
        ASSERT_TRUE(Sleeping(program.Pid())) << "kelvo-upload did not wait for the FIFO";
        program.Signal(signal);
        const TRun run = program.Wait();
        EXPECT_EQ(run.Status, status) << run.Err;
        EXPECT_EQ(run.Err, "");
    }
    ASSERT_TRUE(device->Drain(milliseconds(300)));
    EXPECT_TRUE(device->Datagrams().empty());
}

// A secret key file with its bytes changed: the key line decoded, Change
// applied, encoded again.
std::string ChangedSecretKey(const std::string& Text, const std::function<void(std::vector<unsigned char>&)>& Change)
{
    const std::vector<std::string> lines = Lines(Text);
    std::vector<unsigned char> bytes(lines.at(1).size());
    std::size_t length = 0;
    EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), lines[1].data(), lines[1].size(), nullptr, &length,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    bytes.resize(length);
    Change(bytes);
    std::string encoded(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    return lines[0] + "\n" + encoded + "\n";
}

void PutLe64(std::vector<unsigned char>& Bytes, std::size_t At, unsigned long long Value)
{
    for (int i = 0; i < 8; ++i)
        Bytes.at(At + static_cast<std::size_t>(i)) = static_cast<unsigned char>(Value >> (8 * i));
}

// What a secret key may cost before it is used: a passphrase file is read no
// further than the longest passphrase, and scrypt parameters above minisign's
// own are refused before the passphrase is asked for.
TEST(Secrets, PkgBoundsPassphraseAndScrypt)
{
    ASSERT_GE(sodium_init(), 0);
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", std::string(2000, 'b'));
    ASSERT_EQ(Pkg({"keygen", "-W", "-p", scratch.File("k.pub"), "-s", scratch.File("k.key")}).Status, 0);
    const std::string plain = ReadAll(scratch.File("k.key"));
    // "Ed", the key derivation, "B2", a salt of 32 bytes, then the limits.
    constexpr std::size_t OpsAt = 6 + 32, MemAt = OpsAt + 8;
    const auto encrypted = [&](unsigned long long Ops, unsigned long long Mem) {
        return ChangedSecretKey(plain, [&](std::vector<unsigned char>& B) {
            B.at(2) = 'S';
            B.at(3) = 'c';
            PutLe64(B, OpsAt, Ops);
            PutLe64(B, MemAt, Mem);
        });
    };
    const std::string sensible = scratch.Write("sensible.key", encrypted(1 << 15, 1 << 24));
    const std::string costly = scratch.Write("costly.key", encrypted(1ull << 40, 1 << 24));
    const std::string greedy = scratch.Write("greedy.key", encrypted(1 << 15, 1ull << 40));
    // A first line without end (as /dev/zero gives one, which a reader
    // without a bound follows until memory runs out).
    const std::string endless = scratch.Write("endless", std::string(2 << 20, 'z'));
    const std::string longest = scratch.Write("longest", std::string(1024, 'q') + "\r\n");
    struct TCase {
        std::string Key, PassphraseFile, Says;
    };
    const std::vector<TCase> cases = {
        {sensible, endless, "the first line of the passphrase file '" + endless +
                                "' is longer than any passphrase (at most 1024 bytes)"},
        // The longest passphrase is read whole, and then only wrong.
        {sensible, longest, "wrong passphrase"},
        {costly, longest, "scrypt parameters ask for 1099511627776 operations"},
        {greedy, longest, "and 1099511627776 bytes of memory, more than minisign itself uses"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Says);
        const TRun run = Pkg({"sign", "-s", c.Key, "--passphrase-file", c.PassphraseFile, package});
        EXPECT_EQ(run.Status, 1) << run.Err;
        EXPECT_THAT(run.Err, HasSubstr(c.Says));
        EXPECT_FALSE(scratch.Read("fw.upg.minisig"));
    }
}

// The state letter of Pid ('R' running, 'S' sleeping, ...), 0 once it is gone.
char State(pid_t Pid)
{
    std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() ? 0 : text[end + 2];
}

// While kelvo-pkg derives a key from the passphrase (seconds of scrypt), the
// memory a core would hold has no copy of the passphrase it read from a file.
TEST(Secrets, PassphraseStaysOutOfDumps)
{
    ASSERT_GE(sodium_init(), 0);
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", std::string(2000, 'p'));
    ASSERT_EQ(Pkg({"keygen", "-W", "-p", scratch.File("k.pub"), "-s", scratch.File("k.key")}).Status, 0);
    // An encrypted key at minisign's own number of operations in 16 MiB:
    // long enough to be looked at, small enough to read whole.
    const std::string key = scratch.Write("slow.key", ChangedSecretKey(ReadAll(scratch.File("k.key")), [](auto& B) {
        B.at(2) = 'S';
        B.at(3) = 'c';
        PutLe64(B, 6 + 32, 1ull << 25);
        PutLe64(B, 6 + 32 + 8, 1ull << 24);
    }));
    const std::string fifo = scratch.File("phrase");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string phrase = "Pz4-passphrase-canary";
    TChildProgram program(PkgStart({"sign", "-s", key, "--passphrase-file", fifo, package}));
    {
        std::ofstream writer(fifo);
        writer << phrase << "\n";
    }
    // Caught while it computes, and held still while it is read.
    char state = 0;
    for (int i = 0; i < 5000 && (state = State(program.Pid())) != 'R' && state != 0; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(state, 'R') << "kelvo-pkg did not get to the key derivation";
    program.Signal(SIGSTOP);
    const std::optional<std::string> memory = DumpableMemory(program.Pid());
    program.Signal(SIGKILL);
    program.Wait();
    if (!memory)
        GTEST_SKIP() << "cannot read the memory of kelvo-pkg here";
    EXPECT_THAT(*memory, HasSubstr("--passphrase-file"));  // its arguments are there
    EXPECT_EQ(Occurrences(*memory, phrase), 0u) << "copies of the passphrase a core dump would hold";
}

// keygen writes both keys or neither: a public key that cannot be written
// takes the secret key away again.
TEST(Secrets, KeygenWritesBothKeysOrNeither)
{
    TScratchDir scratch;
    const std::string secret = scratch.File("k.key");
    const TRun run = Pkg({"keygen", "-W", "-p", scratch.File("no-such-folder/k.pub"), "-s", secret});
    EXPECT_EQ(run.Status, 1);
    EXPECT_THAT(run.Err, HasSubstr("the secret key '" + secret + "' was removed again, so no key was made"));
    EXPECT_EQ(scratch.Names(), std::vector<std::string>{});
}

}  // namespace
