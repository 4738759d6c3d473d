// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-upload's metrics file, run as its own program against fake devices
// on 127.0.21.x: the rollout as it goes and at its end, the same metrics
// kelvo-history gives of the runs, and places that cannot take the file.
#include "crypto/Sha256.h"
#include "tests/support/PromMetrics.h"
#include "tests/support/TestFiles.h"
#include "tests/tools/UploadToolSupport.h"
#include "tests/upload/UploadTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

using namespace UploadToolTest;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr const char* Password = "pw-metrics-21";

std::string Series(const char* Name, const std::string& Device, const std::string& Result = "")
{
    return std::string(Name) + "{device=\"" + Device + "\"" + (Result.empty() ? "" : ",result=\"" + Result + "\"") +
           "}";
}

// The samples without the times, which the history and the file take a
// moment apart.
std::map<std::string, std::string> Untimed(std::map<std::string, std::string> Samples)
{
    std::erase_if(Samples, [](const auto& Sample) { return Sample.first.find("_timestamp_seconds{") != std::string::npos; });
    return Samples;
}

constexpr int Families = 6;

int TypeLines(const std::string& Text)
{
    int count = 0;
    for (std::size_t at = Text.find("# TYPE "); at != std::string::npos; at = Text.find("# TYPE ", at + 1))
        ++count;
    return count;
}

}  // namespace

// While the runs go, the file shows a run in flight as unknown; every read
// of it finds a whole text (it is replaced, never written in place); at the
// end it holds each run's result, as kelvo-history --metrics tells the same
// runs from the history.
TEST(UploadMetrics, TheRolloutAsItGoesAndAtItsEnd)
{
    TScratchDir scratch;
    const Bytes image = UploadTest::Pattern(700, 21);
    const std::string package = scratch.Write("fw-21.upg", image);
    const std::string history = scratch.File("history.sqlite3");
    const std::string metrics = scratch.File("kelvo.prom");
    const std::string good = "127.0.21.1", silent = "127.0.21.2", refusing = "127.0.21.3";
    const auto devices = {Device(good), Device(silent, TDeviceFault::Silent, 2),
                          Device(refusing, TDeviceFault::WrongByte, 3)};

    TProgram program(scratch, {"--json", "--wait", "300", "--history", history, "--metrics-file", metrics, package,
                               good, silent, refusing},
                     {{"KELVO_PASSWORD", Password}});
    // The silent device keeps its run in flight for the 5 s reply time-out.
    bool sawInFlight = false, sawEnded = false;
    int reads = 0;
    const auto giveUp = std::chrono::steady_clock::now() + seconds(60);  // a hang, not a speed
    while (!sawEnded || !sawInFlight) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the file never showed the silent device's end";
        const std::string text = ReadAll(metrics);
        if (!text.empty()) {
            ++reads;
            ASSERT_EQ(TypeLines(text), Families) << "a part of the file was read:\n" << text;
            const auto samples = PromMetrics::Samples(text);
            const auto value = [&](const std::string& S) { return samples.contains(S) ? samples.at(S) : ""; };
            sawInFlight = sawInFlight || value(Series("kelvo_device_last_result", silent, "unknown")) == "1";
            sawEnded = value(Series("kelvo_device_last_result", silent, "time-out")) == "1";
        }
        ASSERT_FALSE(sawEnded && !sawInFlight) << "the run in flight was never shown";
        if (!sawEnded)
            std::this_thread::sleep_for(milliseconds(20));
    }
    const TRun run = program.Wait(seconds(60));
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_EQ(run.Err, "");

    const std::string text = ReadAll(metrics);
    EXPECT_EQ(PromMetrics::PromtoolFindings(text), "");
    const auto samples = PromMetrics::Samples(text);
    const std::map<std::string, std::string> results = {{good, "ok"}, {silent, "time-out"}, {refusing, "invalid-ack"}};
    const std::string sha = KelvoCrypto::Sha256Hex(image.data(), image.size());
    for (const auto& [device, result] : results) {
        SCOPED_TRACE(device);
        EXPECT_EQ(samples.at(Series("kelvo_device_last_result", device, result)), "1");
        EXPECT_EQ(samples.at(Series("kelvo_device_runs_total", device, result)), "1");
        EXPECT_EQ(samples.at("kelvo_device_last_upload_info{device=\"" + device +
                             "\",package=\"fw-21.upg\",image_sha256=\"" + sha +
                             "\",signing_key=\"\",description=\"\"}"),
                  "1");
        EXPECT_TRUE(samples.contains(Series("kelvo_device_last_run_timestamp_seconds", device)));
        EXPECT_EQ(samples.contains(Series("kelvo_device_last_success_timestamp_seconds", device)), result == "ok");
    }

    TProgramStart start;
    start.Argv = {KELVO_HISTORY_PROGRAM, "--metrics", "--history", history};
    const TRun fromHistory = RunProgram(start);
    ASSERT_EQ(fromHistory.Status, 0) << fromHistory.Err;
    EXPECT_EQ(Untimed(PromMetrics::Samples(fromHistory.Out)), Untimed(samples));

    // Only the file is left: no temporary file beside it.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.Path()))
        if (entry.path().filename().string().find("prom") != std::string::npos)
            names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ::testing::ElementsAre("kelvo.prom"));
    EXPECT_GT(reads, 1);
}

// A place that cannot take the metrics file refuses the rollout before
// anything is sent: a rollout nobody can watch is not started.
TEST(UploadMetrics, APlaceThatCannotTakeItSendsNothing)
{
    TScratchDir scratch;
    const std::string package = scratch.Write("fw.upg", UploadTest::Pattern(300, 22));
    const std::string address = "127.0.21.10";
    const auto device = Device(address);
    std::filesystem::create_directory(scratch.File("folder"));
    ASSERT_EQ(symlink("elsewhere.prom", scratch.File("link.prom").c_str()), 0);
    const struct {
        std::string Place;
        const char* Says;
    } cases[] = {
        {scratch.File("folder"), "is a directory"},
        {scratch.File("missing/kelvo.prom"), "No such file or directory"},
        {scratch.File("link.prom"), "is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Place);
        const TRun run = RunUpload(scratch, {"--json", "--wait", "0", "--no-history", "--metrics-file", c.Place,
                                             package, address},
                                   {{"KELVO_PASSWORD", Password}});
        EXPECT_EQ(run.Status, 1);
        EXPECT_THAT(run.Err, HasSubstr("nothing was sent: "));
        EXPECT_THAT(run.Err, HasSubstr(c.Says));
        EXPECT_EQ(run.Out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(scratch.File("elsewhere.prom")));
    const TRun dry = RunUpload(scratch, {"--dry-run", "--metrics-file", scratch.File("m.prom"), package, address},
                               {{"KELVO_PASSWORD", Password}});
    EXPECT_EQ(dry.Status, 2);
    EXPECT_THAT(dry.Err, HasSubstr("--dry-run sends nothing and so writes no metrics"));
    ASSERT_TRUE(device->Drain());
    EXPECT_TRUE(device->Datagrams().empty());
}

// A metrics file that can no longer be written once the uploads go (its
// folder moved away) warns once; the uploads go on to their end.
TEST(UploadMetrics, AFileThatCannotBeWrittenLaterWarnsOnce)
{
    TScratchDir scratch;
    const Bytes image = UploadTest::Pattern(400, 23);
    const std::string package = scratch.Write("fw.upg", image);
    const std::string folder = scratch.File("textfile");
    std::filesystem::create_directory(folder);
    const std::vector<std::string> addresses = {"127.0.21.20", "127.0.21.21"};
    const auto devices = {Device(addresses[0]), Device(addresses[1])};
    // The password wait keeps the runs going while the folder is moved.
    TProgram program(scratch, {"--json", "--wait", "1500", "--no-history", "--metrics-file", folder + "/kelvo.prom",
                               package, addresses[0], addresses[1]},
                     {{"KELVO_PASSWORD", Password}});
    const auto giveUp = std::chrono::steady_clock::now() + seconds(60);
    while (!std::filesystem::exists(folder + "/kelvo.prom")) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the metrics file was never written";
        std::this_thread::sleep_for(milliseconds(5));
    }
    std::filesystem::rename(folder, scratch.File("moved"));
    const TRun run = program.Wait(seconds(60));
    EXPECT_EQ(run.Status, 0) << run.Err;
    const auto results = Events(JsonLines(run.Out), "result");
    ASSERT_EQ(results.size(), 2u);
    for (const TJsonObject& result : results)
        EXPECT_EQ(result.at("result"), Str("ok"));
    EXPECT_THAT(run.Err, ::testing::MatchesRegex("kelvo-upload: warning: cannot [^\n]*" + folder +
                                                 "/kelvo.prom[^\n]*; the metrics file is not kept up to date\n"));
}
