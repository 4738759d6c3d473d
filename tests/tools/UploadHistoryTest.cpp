// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-upload's history and rollout controls, run as its own program
// against fake devices on 127.0.17.x: the rows every ending leaves, a fleet
// killed midway and finished with --skip-current, writers at once, histories
// in trouble, canaries, the failure budget and the dry run.
#include "crypto/Sha256.h"
#include "history/History.h"
#include "tests/support/TestFiles.h"
#include "tests/tools/UploadToolSupport.h"
#include "tests/upload/UploadTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fstream>
#include <regex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace UploadToolTest;
using KelvoHistory::TAccess;
using KelvoHistory::THistory;
using KelvoHistory::TRunRecord;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// RowsForEveryEnding searches the raw bytes of the history files for this text, so it has to stay
// a string that could not get there by another route, such as a package name or an address.
constexpr const char* Password = "pw-never-stored-17";

// Indexed by address because devices that run side by side may finish in another order than the
// command line's. If a device had two result lines, the later would replace the earlier.
std::map<std::string, TJsonObject> Results(const std::vector<TJsonObject>& Lines)
{
    std::map<std::string, TJsonObject> results;
    for (const TJsonObject& line : Events(Lines, "result"))
        results[line.at("device").Text] = line;
    return results;
}

// Computed from the test's own copy of the image, so that comparing it with a row's ImageSha256
// ties the row to the bytes sent and not to the package's name.
std::string ShaOf(const Bytes& Image) { return KelvoCrypto::Sha256Hex(Image.data(), Image.size()); }

// Every run of every device in the history file.
std::map<std::string, std::vector<TRunRecord>> Rows(const std::string& Path)
{
    std::map<std::string, std::vector<TRunRecord>> rows;
    // Opened for reading alone: the tests use this to look at what the programs wrote, and must
    // not add to it.
    THistory history(Path, TAccess::Read, nullptr);
    // The latest record serves here just for its device name; RunsOf then fetches that device's
    // runs. A device that never began a run gets no key, which is what
    // AnInterruptEndsTheRowsInFlight relies on when it counts the queued address.
    for (const TRunRecord& latest : history.LatestOfEveryDevice())
        rows[latest.Device] = history.RunsOf(latest.Device);
    return rows;
}

// Adds up the runs over the devices, so a device that ran twice counts twice. The dry-run test
// prepares two rows and expects 2 here afterwards.
int CountRows(const std::string& Path)
{
    int count = 0;
    for (const auto& [device, runs] : Rows(Path))
        count += static_cast<int>(runs.size());
    return count;
}

// Copies the rows still in a history's write-ahead log into the file itself,
// so that the file alone can be copied.
void Checkpoint(const std::string& Path)
{
    sqlite3* db = nullptr;
    // A failed ASSERT leaves this helper, not the test that called it; the caller carries on with
    // its next statement.
    ASSERT_EQ(sqlite3_open(Path.c_str(), &db), SQLITE_OK);
    // TRUNCATE writes the logged pages into the database file and then cuts the log to zero
    // length. It can do so fully when no other connection is reading or writing, so callers close
    // their THistory first.
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Whether this process may make a mount namespace (root, or root of a user
// namespace): the tests of full and read-only file systems need one.
bool CanMount()
{
    // The status is 0 when the shell found unshare and the namespace could be made. A system
    // without the tool gives a non-zero status too, so both cases read as "cannot".
    return std::system("unshare --mount --propagation private true 2>/dev/null") == 0;
}

// Starts kelvo-upload inside a mount namespace of its own, after Script has
// run there (a tmpfs mounted, a history copied in, ...).
std::vector<std::string> InNamespace(const std::string& Script)
{
    // The last word becomes the shell's $0, and the command line put after this wrapper becomes
    // "$@". The exec replaces the shell with the program, so its exit status and signals are its
    // own. With -e, a set-up command that fails ends the shell before the upload starts. Private
    // propagation keeps the mounts from showing outside.
    return {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-ec",
            Script + "\nexec \"$@\"", "sh"};
}

}  // namespace

// Every ending of a run leaves one row with what the run did, and no row
// holds the password.
// Devices that answer the password: the answer is dropped before block 1
// and counted, in the result and in the row. One that then loses block 1
// ends in "Time Out", never "ok" on the strength of that answer.
TEST(UploadHistory, StrayRepliesAreCountedAndCoverNoLostBlock)
{
    TScratchDir scratch;
    // Five full blocks of 128 bytes, 640 in all.
    const Bytes image = UploadTest::Pattern(5 * 128, 24);
    const std::string package = scratch.Write("fw-24.upg", image);
    const std::string history = scratch.File("history.sqlite3");
    const std::string answering = "127.0.24.50", losing = "127.0.24.51";
    std::vector<std::unique_ptr<TFakeDevice>> devices;
    for (const std::string& address : {answering, losing}) {
        // These devices are built from options, since the reply to the password and the lost block
        // have to be set before the constructor takes them.
        TDeviceOptions options = UploadTest::DeviceAt(address);
        options.PasswordReply = 0x06;
        // Blocks count from 1, so 0 names none of them and the answering device takes the whole
        // image.
        options.LoseBlock = address == losing ? 1 : 0;
        devices.push_back(std::make_unique<TFakeDevice>(options));
        devices.back()->Start();
    }
    // The wait leaves the password's answer time to arrive before block 1.
    const TRun run = RunUpload(scratch, {"--json", "--wait", "1000", "--history", history, package, answering, losing},
                               {{"KELVO_PASSWORD", Password}});
    // One device that fails is enough for exit status 1, although the other ended ok.
    EXPECT_EQ(run.Status, 1) << run.Err;
    std::map<std::string, TJsonObject> results = Results(JsonLines(run.Out));
    EXPECT_EQ(results[answering].at("result"), Str("ok"));
    EXPECT_EQ(results[answering].at("stray_replies"), Num(1));
    EXPECT_EQ(results[losing].at("result"), Str("time-out"));
    EXPECT_EQ(results[losing].at("stray_replies"), Num(1));
    // Had the answer to the password been taken for block 1's, this would be at least 1 and the
    // run would have gone on to block 2.
    EXPECT_EQ(results[losing].at("blocks"), Num(0));

    ASSERT_TRUE(devices[0]->Drain());
    ASSERT_EQ(devices[0]->Images().size(), 1u);
    EXPECT_EQ(devices[0]->Images()[0].Bytes, image);
    ASSERT_TRUE(devices[1]->Drain());
    EXPECT_TRUE(devices[1]->Images().empty());
    std::vector<Bytes> start = ExpectedWire(Password, image);
    // The expected wire is the password, five blocks and the end datagram, seven in all. The first
    // two are what may go out before the run gives up on block 1.
    start.resize(2);
    EXPECT_EQ(Wire(devices[1]->Datagrams()), start) << "the password and the lost block 1, nothing after";

    const auto rows = Rows(history);
    for (const std::string& address : {answering, losing}) {
        ASSERT_EQ(rows.at(address).size(), 1u) << address;
        // The history has to agree with the JSON report, for the device that failed as much as for
        // the one that succeeded.
        EXPECT_EQ(rows.at(address)[0].StrayReplies, 1) << address;
    }
    EXPECT_EQ(rows.at(answering)[0].ResultName, "ok");
    EXPECT_EQ(rows.at(losing)[0].ResultName, "time-out");
}

TEST(UploadHistory, RowsForEveryEnding)
{
    TScratchDir scratch;
    // At 128 bytes a block, 500 bytes make three full blocks (384) and one of 116. That is the 4
    // expected as PlannedBlocks in each row, however far the run came.
    const Bytes image = UploadTest::Pattern(500, 17);
    const std::string package = scratch.Write("fw-17.upg", image);
    const std::string history = scratch.File("history.sqlite3");
    struct TCase {
        std::string Address;
        TDeviceFault Fault;
        // The block, counted from 1, at which the fault strikes; it has no effect with
        // TDeviceFault::None.
        int FaultBlock;
        const char* Result;
        // Empty means that no socket error was met. An empty optional does not equal one holding
        // 0, so a row with errno 0 would fail the comparison.
        std::optional<int> Errno;
        // Blocks that got a reply, right or wrong. A wrong byte for block 3 gives 3, since the
        // refusal is itself an answer; silence at block 2 leaves 1, for block 1 alone.
        int Blocks;
    };
    const std::vector<TCase> cases = {
        {"127.0.17.1", TDeviceFault::None, 1, "ok", std::nullopt, 4},
        {"127.0.17.2", TDeviceFault::WrongByte, 3, "invalid-ack", std::nullopt, 3},
        {"127.0.17.3", TDeviceFault::Silent, 2, "time-out", std::nullopt, 1},
        // Nobody listens: a socket error ("Error = 111", refused), then
        // Time Out. (An "error" ending, a run that sent everything with a
        // socket error on the way, has no fake device that makes it; its row
        // is the same code path with another name.)
        {"127.0.17.4", TDeviceFault::None, 1, "time-out", ECONNREFUSED, 0},
    };
    std::vector<std::unique_ptr<TFakeDevice>> devices;
    std::vector<std::string> args = {"--json", "--wait", "50", "--history", history, package};
    for (const TCase& c : cases) {
        // With no socket bound at this address, loopback reports the port as closed, which is
        // where ECONNREFUSED comes from. The address still goes on the command line below.
        if (c.Address != "127.0.17.4")
            devices.push_back(Device(c.Address, c.Fault, c.FaultBlock));
        args.push_back(c.Address);
    }
    const TRun run = RunUpload(scratch, args, {{"KELVO_PASSWORD", Password}});
    EXPECT_EQ(run.Status, 1) << run.Err;
    // Devices that fail are reported on standard output; standard error stays empty as long as the
    // history itself gives no trouble.
    EXPECT_EQ(run.Err, "");
    std::map<std::string, TJsonObject> results = Results(JsonLines(run.Out));

    auto rows = Rows(history);
    // One key a device: the run that nobody answered has its row as well.
    ASSERT_EQ(rows.size(), cases.size());
    std::string invocation;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Address);
        ASSERT_EQ(rows[c.Address].size(), 1u);
        const TRunRecord& row = rows[c.Address][0];
        EXPECT_EQ(results[c.Address].at("result"), Str(c.Result));
        EXPECT_EQ(row.ResultName, c.Result);
        EXPECT_EQ(row.Errno, c.Errno);
        EXPECT_EQ(row.BlocksAnswered, c.Blocks);
        EXPECT_EQ(row.PlannedBlocks, 4);
        EXPECT_EQ(row.ImageBytes, 500);
        EXPECT_EQ(row.ImageSha256, ShaOf(image));
        EXPECT_EQ(row.PackageName, "fw-17.upg");
        EXPECT_EQ(row.Program, "kelvo-upload");
        EXPECT_EQ(row.Version, KELVO_VERSION);
        EXPECT_EQ(row.Attempt, 1);
        EXPECT_FALSE(row.User.empty());
        EXPECT_FALSE(row.Host.empty());
        // Ended is dereferenced on the next line, so an empty one has to stop the test here.
        ASSERT_TRUE(row.Ended);
        // Both times are UTC text of fixed width with the largest unit first, so comparing the
        // strings compares the times. The pattern below checks that form for Started.
        EXPECT_LE(row.Started, *row.Ended);
        EXPECT_TRUE(std::regex_match(row.Started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
        ASSERT_TRUE(row.Seconds);
        // A tolerance of 2 ms, because the report's figure is decimal text and may be rounded
        // differently from the stored one.
        EXPECT_NEAR(*row.Seconds, std::stod(results[c.Address].at("seconds").Text), 0.002);
        // The first row sets the id that the rows of the other devices are held against.
        if (invocation.empty())
            invocation = row.Invocation;
        EXPECT_EQ(row.Invocation, invocation) << "one id for every device of the invocation";
    }
    // The form of a random (version 4) UUID: the third group starts with 4, and the fourth with 8,
    // 9, a or b.
    EXPECT_TRUE(std::regex_match(invocation, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // In write-ahead mode, new rows sit in the -wal file until a checkpoint moves them, so a
    // search of the main file alone could miss them.
    for (const char* file : {"history.sqlite3", "history.sqlite3-wal"})
        EXPECT_EQ(ReadAll(scratch.File(file)).find(Password), std::string::npos) << "the password is in " << file;
    // The wire is the same with a history as without one.
    ASSERT_TRUE(devices[0]->Drain());
    EXPECT_EQ(Wire(devices[0]->Datagrams()), ExpectedWire(Password, image));
}

// An interrupt ends the rows of the runs in flight as interrupted; a device
// that never started has no row.
TEST(UploadHistory, AnInterruptEndsTheRowsInFlight)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", std::string(300, 'i'));
    const std::string history = scratch.File("h.sqlite3");
    const auto first = Device("127.0.17.10");
    const auto queued = Device("127.0.17.11");
    // One run at a time keeps the second device queued, and a wait of 60 seconds after the
    // password holds the first between its password and block 1, so the signal has a wide window
    // to land in.
    TProgram program(scratch, {"--json", "--wait", "60000", "--parallel", "1", package, "127.0.17.10", "127.0.17.11"},
                     {{"KELVO_PASSWORD", Password}, {"KELVO_HISTORY", history}});
    // The signal has to come after the run began. Sent earlier, it could find no run in flight and
    // so no row to end.
    ASSERT_TRUE(program.WaitForOutput(R"("event":"password")"));
    program.Signal(SIGINT);
    const TRun run = program.Wait();
    // 128 plus the signal's number, 2 for SIGINT.
    EXPECT_EQ(run.Status, 130);
    auto rows = Rows(history);
    ASSERT_EQ(rows["127.0.17.10"].size(), 1u);
    EXPECT_EQ(rows["127.0.17.10"][0].ResultName, "interrupted");
    EXPECT_TRUE(rows["127.0.17.10"][0].Ended);
    EXPECT_EQ(rows["127.0.17.10"][0].BlocksAnswered, 0);
    // Asked with count, as operator[] would insert the missing key.
    EXPECT_EQ(rows.count("127.0.17.11"), 0u);
    // The report still accounts for the queued device, though the history has nothing about it.
    std::map<std::string, TJsonObject> results = Results(JsonLines(run.Out));
    EXPECT_EQ(results["127.0.17.11"].at("result"), Str("not-started"));
}

// kill -9 in the middle of a fleet: the runs in flight stay unknown, and the
// same command with --skip-current finishes exactly the devices not done.
TEST(UploadHistory, KilledMidFleetThenSkipCurrentFinishesTheRest)
{
    TScratchDir scratch;
    const Bytes image = UploadTest::Pattern(600, 3);
    const std::string package = scratch.Write("kelvo-3.2.upg", image);
    const std::string history = scratch.File("h.sqlite3");
    const std::vector<std::string> fleet = {"127.0.17.21", "127.0.17.22", "127.0.17.23",
                                            "127.0.17.24", "127.0.17.25", "127.0.17.26"};
    std::vector<std::unique_ptr<TFakeDevice>> devices;
    // The third and fourth go silent at block 2: in flight when the kill comes.
    for (std::size_t i = 0; i < fleet.size(); ++i)
        devices.push_back(Device(fleet[i], i == 2 || i == 3 ? TDeviceFault::Silent : TDeviceFault::None, 2));
    // With two runs at a time, the first two devices finish, then the third and fourth hold both
    // places with block 2 unanswered. The fifth and sixth therefore cannot start before the kill.
    std::vector<std::string> args = {"--json", "--wait", "50", "--parallel", "2", package};
    args.insert(args.end(), fleet.begin(), fleet.end());
    const std::map<std::string, std::string> env = {{"KELVO_PASSWORD", Password}, {"KELVO_HISTORY", history}};
    {
        TProgram program(scratch, args, env);
        // The deadline just ends the polling; the assertions after the loop decide whether the
        // wanted state was reached.
        const auto until = std::chrono::steady_clock::now() + seconds(30);
        // Password, block 1 (answered), block 2 (no answer): in flight.
        while ((devices[2]->Datagrams().size() < 3 || devices[3]->Datagrams().size() < 3) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(milliseconds(5));
        // Exactly three: a fourth datagram would mean that the run went past a block nobody had
        // answered, or sent it again.
        ASSERT_EQ(devices[2]->Datagrams().size(), 3u);
        ASSERT_EQ(devices[3]->Datagrams().size(), 3u);
        program.Signal(SIGKILL);
        // SIGKILL cannot be caught, so the program has no chance to tidy up or to end its rows.
        // The status is 128 + 9 = 137.
        EXPECT_EQ(program.Wait().Status, 128 + SIGKILL);
    }
    const TRun shown = RunHistory({"--history", history, "--json"});
    EXPECT_EQ(shown.Status, 0) << shown.Err;
    std::vector<std::string> states;
    for (const std::string& line : Lines(shown.Out)) {
        std::smatch match;
        // The pattern needs "device" to come before "result" on the line, so it also depends on
        // the order of the keys that kelvo-history prints.
        ASSERT_TRUE(std::regex_search(line, match, std::regex(R"x("device":"([0-9.]+)".*"result":"([a-z-]+)")x")));
        states.push_back(std::string(match[1]) + " " + std::string(match[2]));
    }
    // "unknown" is a row that was begun and never ended, which shows that the row is written
    // before the outcome is known. The fifth and sixth devices are missing because their runs
    // never began.
    EXPECT_THAT(states, ::testing::ElementsAre("127.0.17.21 ok", "127.0.17.22 ok", "127.0.17.23 unknown",
                                               "127.0.17.24 unknown"));

    for (auto& device : devices) {
        // The old devices must give up their addresses before new ones can listen there. The new
        // ones have no fault and start with an empty record, so what they receive comes from the
        // second run alone.
        device->Stop();
    }
    devices.clear();
    for (const std::string& address : fleet)
        devices.push_back(Device(address));
    // Package, history and fleet stay as they were. The option is the one difference from the
    // command that was killed.
    args.push_back("--skip-current");
    const TRun run = RunUpload(scratch, args, env);
    EXPECT_EQ(run.Status, 0) << run.Err;
    std::map<std::string, TJsonObject> results = Results(JsonLines(run.Out));
    for (std::size_t i = 0; i < fleet.size(); ++i) {
        SCOPED_TRACE(fleet[i]);
        ASSERT_TRUE(devices[i]->Drain());
        if (i < 2) {
            EXPECT_EQ(results[fleet[i]].at("result"), Str("skipped"));
            // Attempts count from 1, so 0 marks a device to which nothing was sent.
            EXPECT_EQ(results[fleet[i]].at("attempt"), Num(0));
            EXPECT_EQ(results[fleet[i]].at("blocks"), Num(0));
            EXPECT_TRUE(devices[i]->Datagrams().empty()) << "a device with the image was flashed again";
        } else {
            EXPECT_EQ(results[fleet[i]].at("result"), Str("ok"));
            // A device left at block 2 gets the whole upload again from the password on; nothing
            // is resumed in the middle of an image.
            EXPECT_EQ(Wire(devices[i]->Datagrams()), ExpectedWire(Password, image));
        }
    }
    const std::vector<TJsonObject> summary = Events(JsonLines(run.Out), "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].at("ok"), Num(4));
    // The four uploads and two skips make up the six devices. A skipped device counts neither as
    // failed nor as not started, so the exit status stays 0.
    EXPECT_EQ(summary[0].at("skipped"), Num(2));
    EXPECT_EQ(summary[0].at("not_started"), Num(0));
    EXPECT_EQ(summary[0].at("exit"), Num(0));
    // Now every device has it: a third run skips them all.
    const TRun again = RunUpload(scratch, args, env);
    EXPECT_EQ(again.Status, 0) << again.Err;
    EXPECT_EQ(Events(JsonLines(again.Out), "summary")[0].at("skipped"), Num(6));
    // Skipping happens before a run begins, so there is not even a start event.
    EXPECT_TRUE(Events(JsonLines(again.Out), "start").empty());
}

// Three kelvo-upload processes write one history at once while kelvo-history
// reads it: every row arrives, nobody meets a locked database.
TEST(UploadHistory, ThreeWritersAndAReader)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", std::string(2000, 'w'));
    const std::string history = scratch.File("shared.sqlite3");
    std::vector<std::unique_ptr<TFakeDevice>> devices;
    std::vector<std::unique_ptr<TProgram>> programs;
    // Eight devices for each writer, at 100 to 107, 110 to 117 and 120 to 127. No address is
    // shared, so the 24 rows can be told apart by device.
    for (int writer = 0; writer < 3; ++writer) {
        std::vector<std::string> args = {"--json", "--wait", "300", package};
        for (int device = 0; device < 8; ++device) {
            const std::string address = "127.0.17." + std::to_string(100 + writer * 10 + device);
            devices.push_back(Device(address));
            args.push_back(address);
        }
        // Each program is started without waiting for the one before it, so that their writes can
        // overlap.
        programs.push_back(std::make_unique<TProgram>(
            scratch, args, std::map<std::string, std::string>{{"KELVO_PASSWORD", Password}, {"KELVO_HISTORY", history}}));
    }
    // Reads while the uploads run (each waits 300 ms after its passwords):
    // until every row has ended ok.
    int readsMeanwhile = 0;
    // The number of reads is bounded so that a row that never ends cannot hang the test; the
    // checks on the rows further down then fail instead. A read that comes before the rows are
    // there has to exit with 0 too.
    for (int read = 0; read < 400; ++read) {
        const TRun shown = RunHistory({"--history", history, "--json"});
        EXPECT_EQ(shown.Status, 0) << shown.Err;
        EXPECT_EQ(shown.Err.find("locked"), std::string::npos) << shown.Err;
        const std::vector<std::string> lines = Lines(shown.Out);
        const auto ok = std::count_if(lines.begin(), lines.end(), [](const std::string& Line) {
            return Line.find("\"result\":\"ok\"") != std::string::npos;
        });
        // Three writers with eight devices each.
        if (ok == 24)
            break;
        // Reached by reads that found the fleet unfinished; the read that sees all 24 leaves the
        // loop first. A count above 0 therefore proves that reading and uploading overlapped.
        ++readsMeanwhile;
    }
    for (auto& program : programs) {
        const TRun run = program->Wait();
        EXPECT_EQ(run.Status, 0) << run.Err;
        EXPECT_EQ(run.Err, "") << "no warning, no locked database";
    }
    auto rows = Rows(history);
    EXPECT_EQ(rows.size(), 24u);
    for (const auto& [device, runs] : rows) {
        // Exactly one run a device: a write that was tried again after a busy database must not
        // leave a second row.
        ASSERT_EQ(runs.size(), 1u) << device;
        EXPECT_EQ(runs[0].ResultName, "ok") << device;
    }
    EXPECT_GT(readsMeanwhile, 0) << "kelvo-history never read while the uploads wrote";
}

// A history in trouble: the upload goes on exactly as without it, with one
// warning on standard error.
TEST(UploadHistory, TroubledHistoriesWarnOnceAndUploadsGoOn)
{
    TScratchDir scratch;
    const Bytes image = UploadTest::Pattern(400, 5);
    const std::string package = scratch.Write("fw.upg", image);
    // A good history with one row, to copy.
    const std::string good = scratch.File("good.sqlite3");
    {
        // The braces around this block close the history before the checkpoint, so that no open
        // connection holds the log back.
        THistory made(good, TAccess::Write, nullptr);
        KelvoHistory::TRunStart start;
        start.Invocation = "x";
        start.Started = "2026-12-15T10:00:00.000Z";
        start.Device = "127.0.17.99";
        made.End(made.Begin(start), {"2026-12-15T10:00:01.000Z", 4, "ok", std::nullopt, 1});
    }
    // The copies below, by ReadAll and by cp, take the main file alone. A row still in the log
    // would be missing from them, and the count of 1 at the end of the test would not hold.
    Checkpoint(good);
    const std::string newer = scratch.File("newer.sqlite3");
    {
        // The same file, as a later version would leave it.
        std::ofstream(newer, std::ios::binary) << ReadAll(good);
        // The temporary stream above is destroyed at the end of its own statement, so the copy is
        // complete and closed before SQLite opens it.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
        // user_version is a number in the database header that SQLite leaves to the application.
        // The 9 set here is the one the expected warning names as the schema.
        EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version=9", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // The directory is made outside the namespaces, while what gets mounted on it is seen just
    // inside each of them. Both mount cases can therefore use the same path without meeting each
    // other's files.
    const std::string mount = scratch.File("mnt");
    ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
    struct TCase {
        const char* Name;
        std::string History;
        // Words put before the program's command line; empty runs it directly.
        std::vector<std::string> Wrapper;
        const char* Warning;
    };
    std::vector<TCase> cases = {
        {"not a database", scratch.Write("text.sqlite3", std::string(4096, 't')), {}, "is not an SQLite database"},
        {"newer schema", newer, {}, "was written by a newer version of Kelvo Loader (schema 9"},
    };
    if (CanMount()) {
        // The history has to be copied in while the tmpfs is still writable; the remount to
        // read-only comes last.
        cases.push_back({"read-only", mount + "/h.sqlite3",
                         InNamespace("mount -t tmpfs -o size=1m kelvo " + mount + "; cp " + good + " " + mount +
                                     "/h.sqlite3; mount -o remount,ro " + mount),
                         "is read-only: runs are not recorded"});
        // The history goes in first, then zeros take up what is left of the 64 KiB. cat ends with
        // an error once the space is gone, and "|| true" stops the shell's -e from taking that for
        // a failed set-up.
        cases.push_back({"full disk", mount + "/h.sqlite3",
                         InNamespace("mount -t tmpfs -o size=64k kelvo " + mount + "; cp " + good + " " + mount +
                                     "/h.sqlite3; cat /dev/zero > " + mount + "/ballast 2>/dev/null || true"),
                         "upload history"});
    } else {
        // A failure and not a skip: the two cases that need no mount still run, but the test
        // cannot pass with half of its cases left out.
        ADD_FAILURE() << "no mount namespace: the read-only and full disk cases did not run";
    }
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string address = "127.0.17." + std::to_string(50 + n++);
        const auto device = Device(address);
        TProgram program(scratch, {"--json", "--wait", "20", package, address},
                         {{"KELVO_PASSWORD", Password}, {"KELVO_HISTORY", c.History}}, "", c.Wrapper);
        const TRun run = program.Wait();
        EXPECT_EQ(run.Status, 0) << run.Err;
        EXPECT_EQ(Results(JsonLines(run.Out))[address].at("result"), Str("ok"));
        ASSERT_TRUE(device->Drain());
        EXPECT_EQ(Wire(device->Datagrams()), ExpectedWire(Password, image));
        const std::vector<std::string> err = Lines(run.Err);
        // One line in total: the trouble must not be reported again when the run begins or ends.
        ASSERT_EQ(err.size(), 1u) << run.Err;
        EXPECT_THAT(err[0], ::testing::StartsWith("kelvo-upload: warning: "));
        EXPECT_THAT(err[0], HasSubstr(c.Warning));
    }
    // The troubled files were not written.
    EXPECT_EQ(ReadAll(scratch.File("text.sqlite3")), std::string(4096, 't'));
    EXPECT_EQ(Rows(newer).size(), 1u);
}

// A history path that names no regular file is a wrong place: refused at
// once, before anything is sent (a FIFO would otherwise hold it up).
TEST(UploadHistory, AHistoryThatIsNoRegularFileIsRefused)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", UploadTest::Pattern(300, 24));
    const std::string fifo = scratch.File("history.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string address = "127.0.24.70";
    const auto device = Device(address);
    // Two kinds of wrong place, each named both ways, make four runs against the same device; its
    // record is looked at once, after the last.
    for (const std::string& place : {fifo, scratch.Path()}) {
        SCOPED_TRACE(place);
        for (const bool byOption : {true, false}) {
            std::vector<std::string> args = {"--json", "--wait", "0", package, address};
            std::map<std::string, std::string> env = {{"KELVO_PASSWORD", Password}};
            if (byOption)
                args.insert(args.begin(), {"--history", place});
            else
                env["KELVO_HISTORY"] = place;
            TProgram program(scratch, args, env);
            // A limit on the wait, because opening a FIFO can block until someone opens its other
            // end.
            const TRun run = program.Wait(seconds(30));
            EXPECT_EQ(run.Status, 1) << run.Err;
            EXPECT_THAT(run.Err, HasSubstr("is not a regular file"));
            // Not one event: the refusal comes before the report starts, so there is no result
            // line for the device either.
            EXPECT_EQ(run.Out, "");
        }
    }
    ASSERT_TRUE(device->Drain());
    EXPECT_TRUE(device->Datagrams().empty());
}

// A new history that cannot be set up on a full disk leaves no empty file.
TEST(UploadHistory, ANewHistoryOnAFullDiskIsRemovedAgain)
{
    // Here the whole test depends on the mount, so there is nothing left to run without it.
    if (!CanMount())
        GTEST_SKIP() << "no mount namespace";
    TScratchDir scratch;
    const Bytes image = UploadTest::Pattern(300, 24);
    const std::string package = scratch.Write("fw.upg", image);
    const std::string mount = scratch.File("full");
    ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
    const std::string listing = scratch.File("listing.txt");
    // InNamespace does not fit, since its exec leaves no shell to look at the disk afterwards.
    // This script runs the program as a child, saves its status before ls replaces it, and exits
    // with it. The listing goes to a file outside the tmpfs, which is gone once the namespace
    // ends. A mount that fails gives 99, so it is not mistaken for an upload's status.
    const std::vector<std::string> wrapper = {
        "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
        "mount -t tmpfs -o size=64k kelvo " + mount + " || exit 99; cat /dev/zero > " + mount +
            "/ballast 2>/dev/null; \"$@\"; s=$?; ls -A " + mount + " > " + listing + "; exit $s",
        "sh"};
    const std::string address = "127.0.24.71";
    const auto device = Device(address);
    TProgram program(scratch, {"--json", "--wait", "0", package, address},
                     {{"KELVO_PASSWORD", Password}, {"KELVO_HISTORY", mount + "/new.sqlite3"}}, "", wrapper);
    const TRun run = program.Wait();
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_THAT(run.Err, HasSubstr("upload history"));
    // ls -A names hidden files as well, so neither the database nor a journal or log beside it may
    // remain.
    EXPECT_EQ(ReadAll(listing), "ballast\n") << "what set-up made stays behind";
    ASSERT_TRUE(device->Drain());
    EXPECT_EQ(Wire(device->Datagrams()), ExpectedWire(Password, image));
}

// Canaries first, alone; the rest only when every canary ended ok.
TEST(UploadHistory, CanaryStopAndGo)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", std::string(300, 'c'));
    struct TCase {
        const char* Name;
        // The position of the failing device in the fleet; 0 and 1 are the canaries.
        int BadCanary;  // -1: none
        std::vector<const char*> Results;
        int Exit;
    } cases[] = {
        {"go", -1, {"ok", "ok", "ok", "ok", "ok"}, 0},
        {"stop", 1, {"ok", "invalid-ack", "not-started", "not-started", "not-started"}, 1},
    };
    // Moved on by five after each case: 60 to 64 for the first, 65 to 69 for the second.
    int base = 60;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::unique_ptr<TFakeDevice>> devices;
        std::vector<std::string> args = {"--json", "--wait", "20", "--canary", "2", "--no-history", package};
        for (int i = 0; i < 5; ++i) {
            const std::string address = "127.0.17." + std::to_string(base + i);
            // 300 bytes are three blocks, so a fault at block 2 makes the canary fail in the
            // middle of its image, after a good first answer.
            devices.push_back(Device(address, i == c.BadCanary ? TDeviceFault::WrongByte : TDeviceFault::None, 2));
            args.push_back(address);
        }
        const TRun run = RunUpload(scratch, args, {{"KELVO_PASSWORD", Password}});
        EXPECT_EQ(run.Status, c.Exit) << run.Err;
        const std::vector<TJsonObject> lines = JsonLines(run.Out);
        std::map<std::string, TJsonObject> results = Results(lines);
        // The order of events: both canaries end before any other device starts.
        std::vector<std::string> order;
        // Start and end events are kept in the order they were printed. substr(9) drops
        // "127.0.17.", so the entries read like "start 62".
        for (const TJsonObject& line : lines)
            if (line.at("event") == Str("start") || line.at("event") == Str("end"))
                order.push_back(line.at("event").Text + " " + line.at("device").Text.substr(9));
        // A text that is not in the list gets the list's size as its position, so a canary without
        // an end event cannot pass the comparisons below.
        const auto position = [&](const std::string& Text) {
            return std::find(order.begin(), order.end(), Text) - order.begin();
        };
        for (int i = 0; i < 5; ++i) {
            const std::string address = "127.0.17." + std::to_string(base + i);
            EXPECT_EQ(results[address].at("result"), Str(c.Results[static_cast<std::size_t>(i)])) << address;
            ASSERT_TRUE(devices[static_cast<std::size_t>(i)]->Drain());
            if (i >= 2 && c.BadCanary >= 0) {
                EXPECT_TRUE(devices[static_cast<std::size_t>(i)]->Datagrams().empty()) << address;
                EXPECT_EQ(results[address].at("attempt"), Num(0));
                EXPECT_EQ(results[address].at("message"), Str("a canary failed"));
            }
            if (i >= 2 && c.BadCanary < 0) {
                const std::string tail = std::to_string(base + i);
                // Checked against both canaries, since one of them ending well must not be enough
                // to release the rest.
                EXPECT_GT(position("start " + tail), position("end " + std::to_string(base)));
                EXPECT_GT(position("start " + tail), position("end " + std::to_string(base + 1)));
            }
        }
        const TJsonObject summary = Events(lines, "summary").at(0);
        EXPECT_EQ(summary.at("not_started"), Num(c.BadCanary >= 0 ? 3 : 0));
        base += 5;
    }
}

// After K failed devices nothing new starts and no retry is made; runs in
// flight finish.
TEST(UploadHistory, FailureBudget)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", std::string(300, 'f'));
    {
        // One at a time: two refusals spend a budget of two.
        std::vector<std::unique_ptr<TFakeDevice>> devices;
        // In sequence the outcome is fixed: the first device ends ok, the second and third refuse
        // block 1 and spend the budget of two, and the last two are held back.
        std::vector<std::string> args = {"--json", "--wait", "20", "--parallel", "1", "--max-failures", "2", package};
        for (int i = 0; i < 5; ++i) {
            const std::string address = "127.0.17." + std::to_string(70 + i);
            devices.push_back(Device(address, i == 1 || i == 2 ? TDeviceFault::WrongByte : TDeviceFault::None, 1));
            args.push_back(address);
        }
        const TRun run = RunUpload(scratch, args, {{"KELVO_PASSWORD", Password}});
        EXPECT_EQ(run.Status, 1) << run.Err;
        std::map<std::string, TJsonObject> results = Results(JsonLines(run.Out));
        const char* expected[] = {"ok", "invalid-ack", "invalid-ack", "not-started", "not-started"};
        for (int i = 0; i < 5; ++i) {
            const std::string address = "127.0.17." + std::to_string(70 + i);
            EXPECT_EQ(results[address].at("result"), Str(expected[i])) << address;
            ASSERT_TRUE(devices[static_cast<std::size_t>(i)]->Drain());
            if (i >= 3) {
                EXPECT_TRUE(devices[static_cast<std::size_t>(i)]->Datagrams().empty()) << address;
            }
        }
        const TJsonObject summary = Events(JsonLines(run.Out), "summary").at(0);
        // Held-back devices are counted apart from failed ones: 1 ok, 2 failed and 2 not started
        // make the five.
        EXPECT_EQ(summary.at("failed"), Num(2));
        EXPECT_EQ(summary.at("not_started"), Num(2));
    }
    {
        // Two at a time, a budget of one: a refusal spends it while a silent
        // device's run is in flight; that run finishes (Time Out) and is not
        // retried, and the third device never starts.
        const auto refusing = Device("127.0.17.80", TDeviceFault::WrongByte, 1);
        // Silence lasts until the time-out, while a refusal comes back at once, so this run is
        // still in flight when the budget is spent.
        const auto silent = Device("127.0.17.81", TDeviceFault::Silent, 1);
        const auto third = Device("127.0.17.82");
        const TRun run = RunUpload(scratch,
                                   {"--json", "--wait", "20", "--parallel", "2", "--retries", "3", "--max-failures",
                                    "1", package, "127.0.17.80", "127.0.17.81", "127.0.17.82"},
                                   {{"KELVO_PASSWORD", Password}});
        EXPECT_EQ(run.Status, 1) << run.Err;
        std::map<std::string, TJsonObject> results = Results(JsonLines(run.Out));
        EXPECT_EQ(results["127.0.17.80"].at("result"), Str("invalid-ack"));
        EXPECT_EQ(results["127.0.17.81"].at("result"), Str("time-out"));
        // Three retries were allowed, so an attempt of 1 shows that the spent budget overrides
        // --retries.
        EXPECT_EQ(results["127.0.17.81"].at("attempt"), Num(1));
        EXPECT_EQ(results["127.0.17.82"].at("result"), Str("not-started"));
        EXPECT_EQ(results["127.0.17.82"].at("message"), Str("the failure budget is spent"));
        ASSERT_TRUE(third->Drain());
        EXPECT_TRUE(third->Datagrams().empty());
    }
}

// A dry run checks everything and shows the plan; nothing is sent and
// nothing recorded.
TEST(UploadHistory, DryRunShowsThePlanAndSendsNothing)
{
    TScratchDir scratch;
    const Bytes image = UploadTest::Pattern(300, 9);
    const std::string package = scratch.Write("fw.upg", image);
    const std::string history = scratch.File("h.sqlite3");
    const std::vector<std::string> fleet = {"127.0.17.90", "127.0.17.91", "127.0.17.92", "127.0.17.93"};
    {
        // 127.0.17.91 has this image; 127.0.17.92 has another.
        THistory made(history, TAccess::Write, nullptr);
        // One record is filled in and used for both rows; just the device and the image's hash
        // change between them.
        KelvoHistory::TRunStart start;
        start.Invocation = "earlier";
        start.Started = "2026-12-15T10:00:00.000Z";
        start.Device = fleet[1];
        start.ImageSha256 = ShaOf(image);
        made.End(made.Begin(start), {"2026-12-15T10:00:01.000Z", 3, "ok", std::nullopt, 1});
        start.Device = fleet[2];
        // The hash of other content, so this device has a successful upload on record but not of
        // the package under test.
        start.ImageSha256 = KelvoCrypto::Sha256Hex("old");
        made.End(made.Begin(start), {"2026-12-15T10:00:01.000Z", 3, "ok", std::nullopt, 1});
    }
    std::vector<std::unique_ptr<TFakeDevice>> devices;
    for (const std::string& address : fleet)
        devices.push_back(Device(address));
    std::vector<std::string> args = {"--dry-run", "--skip-current", "--canary", "2", "--retries", "2", "--json",
                                     package};
    args.insert(args.end(), fleet.begin(), fleet.end());
    const std::map<std::string, std::string> env = {{"KELVO_PASSWORD", Password}, {"KELVO_HISTORY", history}};
    const TRun run = RunUpload(scratch, args, env);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(run.Out,
              "{\"event\":\"plan\",\"device\":\"127.0.17.90\",\"action\":\"upload\",\"stage\":\"canary\"}\n"
              "{\"event\":\"plan\",\"device\":\"127.0.17.91\",\"action\":\"skip\",\"stage\":\"rest\"}\n"
              "{\"event\":\"plan\",\"device\":\"127.0.17.92\",\"action\":\"upload\",\"stage\":\"canary\"}\n"
              "{\"event\":\"plan\",\"device\":\"127.0.17.93\",\"action\":\"upload\",\"stage\":\"rest\"}\n"
              "{\"event\":\"summary\",\"dry_run\":true,\"devices\":4,\"upload\":3,\"skip\":1,\"retries\":2,"
              "\"retry_delay_ms\":10000,\"exit\":0,\"verified\":false,\"signed_by\":null,"
              "\"not_verified\":\"no trusted key\",\"verify_notice\":\"the trusted keys folder '" +
                  NoKeysFolder(scratch) + "' holds no key\"}\n");
    // The pause before a retry, as given.
    const TRun quick = RunUpload(scratch, {"--dry-run", "--retry-delay", "2500", "--json", package, fleet[0]}, env);
    // Without --retries the plan shows 0 retries, yet the pause given is still reported.
    EXPECT_THAT(quick.Out, HasSubstr("\"retries\":0,\"retry_delay_ms\":2500,"));
    for (const auto& device : devices) {
        ASSERT_TRUE(device->Drain(milliseconds(300)));
        EXPECT_TRUE(device->Datagrams().empty());
    }
    // The two rows prepared above and no more, after two dry runs.
    EXPECT_EQ(CountRows(history), 2);

    // What a dry run refuses, as the upload would: exit 2, nothing sent.
    struct TRefusal {
        std::vector<std::string> Args;
        // Set for each case, as some refusals depend on the environment: one turns the history off
        // there, another has no password in it.
        std::map<std::string, std::string> Env;
        const char* Says;
    } refusals[] = {
        {{"--dry-run", "--skip-current", package, fleet[0]}, {{"KELVO_PASSWORD", Password}, {"KELVO_HISTORY", "off"}},
         "--skip-current reads the upload history, which KELVO_HISTORY=off turns off"},
        {{"--dry-run", "--skip-current", "--no-history", package, fleet[0]}, {{"KELVO_PASSWORD", Password}},
         "--skip-current reads the upload history, which --no-history turns off"},
        {{"--dry-run", "--history", history, "--no-history", package, fleet[0]}, {{"KELVO_PASSWORD", Password}},
         "--history and --no-history contradict each other"},
        {{"--dry-run", "--canary", "0", package, fleet[0]}, {{"KELVO_PASSWORD", Password}},
         "option --canary takes a whole number from 1"},
        {{"--dry-run", "--max-failures", "x", package, fleet[0]}, {{"KELVO_PASSWORD", Password}},
         "option --max-failures takes a whole number from 1"},
        {{"--dry-run", package, "127.0.17.300"}, {{"KELVO_PASSWORD", Password}}, "127.0.17.300"},
        {{"--dry-run", package, fleet[0]}, {}, ""},  // no password source at all
    };
    for (const TRefusal& refusal : refusals) {
        const TRun refused = RunUpload(scratch, refusal.Args, refusal.Env);
        // 2 means a wrong command line, as opposed to the 1 of an upload that failed.
        EXPECT_EQ(refused.Status, 2) << ::testing::PrintToString(refusal.Args) << refused.Err;
        EXPECT_THAT(refused.Err, HasSubstr(refusal.Says));
        // The refusal has to come before the plan is printed; a plan followed by an error could be
        // taken for a good one.
        EXPECT_EQ(refused.Out.find("\"plan\""), std::string::npos);
    }
    // Looked at once more, because the refused commands named the first of these devices after the
    // earlier check.
    for (const auto& device : devices) {
        ASSERT_TRUE(device->Drain(milliseconds(300)));
        EXPECT_TRUE(device->Datagrams().empty());
    }
}
