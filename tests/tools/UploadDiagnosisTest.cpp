// SPDX-License-Identifier: GPL-3.0-or-later
// Where a failed run ended and what to try: faults made at fake devices on
// 127.0.36.x (and one address no route reaches), each with the stage and
// hint kelvo-upload reports in its JSON and writes to the history.
#include "tests/support/TestFiles.h"
#include "tests/tools/UploadToolSupport.h"
#include "tests/upload/UploadTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace UploadToolTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* Password = "secret";

TEST(UploadDiagnosis, EachFaultGetsItsStageAndHintInTheReportAndTheHistory)
{
    TScratchDir scratch;
    const UploadTest::Bytes image = UploadTest::Pattern(60 * 128);  // 60 blocks
    const std::string package = scratch.Write("fw.upg", image);
    const std::string history = scratch.File("history.sqlite3");

    struct TCase {
        std::string Address;
        TDeviceFault Fault;
        int FaultBlock;
        bool Listening;      // a fake device listens there
        const char* Result;
        const char* Stage;
        const char* HintStart;  // the hint's first words
    };
    const std::vector<TCase> cases = {
        {"127.0.36.1", TDeviceFault::Silent, 1, true, "time-out", "block 1", "no reply to block 1: the device did not"},
        {"127.0.36.2", TDeviceFault::Silent, 40, true, "time-out", "block 40", "no reply to a block after the first"},
        {"127.0.36.3", TDeviceFault::WrongByte, 1, true, "invalid-ack", "block 1", "the device refused block 1"},
        {"127.0.36.4", TDeviceFault::WrongByte, 40, true, "invalid-ack", "block 40",
         "the device refused a block after the first"},
        {"127.0.36.5", TDeviceFault::TwoBytes, 1, true, "time-out", "block 1", "a reply longer than one byte"},
        {"127.0.36.6", TDeviceFault::None, 1, false, "time-out", "block 1", "refused: nothing listens on port 9933"},
        // No link of the suite's namespace has this network: connect fails
        // and nothing leaves.
        {"198.19.255.36", TDeviceFault::None, 1, false, "time-out", "before-password", "no route to the device"},
        {"127.0.36.7", TDeviceFault::None, 1, true, "ok", "done", nullptr},
    };

    std::vector<std::unique_ptr<TFakeDevice>> devices;
    std::vector<std::string> args = {"--json", "--no-verify", "--wait", "50", "--history", history, package};
    for (const TCase& c : cases) {
        if (c.Listening)
            devices.push_back(UploadTest::Device(c.Address, c.Fault, c.FaultBlock));
        args.push_back(c.Address);
    }
    const TRun run = RunUpload(scratch, args, {{"KELVO_PASSWORD", Password}});
    EXPECT_EQ(run.Status, 1) << run.Err;

    std::map<std::string, TJsonObject> reported;
    for (const TJsonObject& line : Events(JsonLines(run.Out), "result"))
        reported[line.at("device").Text] = line;
    const TRun shown = RunHistory({"--history", history, "--json"});
    ASSERT_EQ(shown.Status, 0) << shown.Err;
    std::map<std::string, TJsonObject> recorded;
    for (const TJsonObject& line : JsonLines(shown.Out))
        recorded[line.at("device").Text] = line;

    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Address);
        for (const auto* found : {&reported, &recorded}) {
            ASSERT_TRUE(found->count(c.Address));
            const TJsonObject& line = found->at(c.Address);
            EXPECT_EQ(line.at("result"), Str(c.Result));
            EXPECT_EQ(line.at("stage"), Str(c.Stage));
            if (c.HintStart == nullptr) {
                EXPECT_EQ(line.at("hint"), Null());
            } else {
                ASSERT_EQ(line.at("hint").Kind, TJsonValue::String);
                EXPECT_THAT(line.at("hint").Text, StartsWith(c.HintStart));
            }
        }
    }
}

// The terminal's summary says the stage in the note and puts the hint on a
// line of its own under the device's.
TEST(UploadDiagnosis, TheSummaryTableShowsTheStageAndTheHint)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", UploadTest::Pattern(60 * 128));
    const auto device = UploadTest::Device("127.0.36.20", TDeviceFault::WrongByte, 40);
    TProgramStart start;
    start.Argv = {KELVO_UPLOAD_PROGRAM, "--no-verify", "--no-history", "--wait", "50", package, "127.0.36.20"};
    start.Env = {{"KELVO_PASSWORD", Password}, {"TERM", "dumb"}};
    const TTerminalRun run = RunOnTerminal(start, {}, std::chrono::seconds(30), 200);
    EXPECT_EQ(run.Status, 1) << run.Seen;
    EXPECT_THAT(run.Seen, HasSubstr("Invalid ACK, at block 40"));
    EXPECT_THAT(run.Seen, HasSubstr("hint: the device refused a block after the first"));
}

// kelvo-upload --check on a terminal: one line a device, its hint under it,
// and the count. Loopback answers every echo; the benchmarking network has
// no route in the suite's namespace.
TEST(UploadDiagnosis, TheCheckTableOnATerminal)
{
    TProgramStart start;
    start.Argv = {KELVO_UPLOAD_PROGRAM, "--check", "127.0.36.30", "198.19.255.36"};
    const TTerminalRun run = RunOnTerminal(start, {}, std::chrono::seconds(30), 200);
    EXPECT_EQ(run.Status, 1) << run.Seen;
    const std::vector<std::string> lines = Lines(run.Seen);
    ASSERT_EQ(lines.size(), 5u) << run.Seen;
    EXPECT_THAT(lines[0], StartsWith("DEVICE           VERDICT"));
    EXPECT_THAT(lines[1],
                ::testing::MatchesRegex("127\\.0\\.36\\.30 +reachable +lo +127\\.0\\.0\\.1 +on-link +up +answered\r?"));
    EXPECT_THAT(lines[2], ::testing::MatchesRegex("198\\.19\\.255\\.36 +no-route .*"));
    EXPECT_THAT(lines[3], HasSubstr("hint: no route to 198.19.255.36"));
    EXPECT_THAT(lines[4], StartsWith("2 devices: 1 reachable. Nothing was sent to port 9933."));
}

}  // namespace
