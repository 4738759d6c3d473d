// SPDX-License-Identifier: GPL-3.0-or-later
// Which history an uploader writes, and the rows its recorder makes.
#include "crypto/Sha256.h"
#include "history/RunFacts.h"
#include "history/RunRecorder.h"
#include "tests/history/HistoryTestSupport.h"
#include "tests/support/ScratchDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

using namespace KelvoHistory;
using KelvoCrypto::Sha256Hex;
using ::testing::HasSubstr;

namespace {

// Checks which history file an upload opens and which rows its recorder leaves there. The first
// two tests steer OpenUploadHistory through environment variables, which belong to the whole
// process, and unset them at their end. The last test opens a history directly, records attempts
// for two devices through the recorder and reads the rows back by address to compare their fields.
void SetEnv(const char* Name, const std::optional<std::string>& Value)
{
    if (Value)
        setenv(Name, Value->c_str(), 1);
    else
        unsetenv(Name);
}

}  // namespace

TEST(RunRecorder, TheOptionsOverTheEnvironmentOverTheDefault)
{
    TScratchDir scratch;
    const std::string option = scratch.File("option.sqlite3"), env = scratch.File("env.sqlite3");
    const std::string xdg = scratch.Path() + "/state";
    const std::string defaultFile = xdg + "/kelvo-loader/history.sqlite3";
    // The rows show the order of precedence: NoHistory beats a given file, the file beats the
    // variable, and the variable beats the default under XDG_STATE_HOME. A given file wins even
    // when the variable says off.
    struct TCase {
        bool NoHistory;
        std::optional<std::string> File;
        std::optional<std::string> Env;
        std::optional<std::string> Written;  // nothing: no history
    } cases[] = {
        {false, std::nullopt, std::nullopt, defaultFile},
        {false, std::nullopt, env, env},
        {false, option, env, option},
        {false, option, std::string("off"), option},
        {false, std::nullopt, std::string("off"), std::nullopt},
        {true, option, env, std::nullopt},
        {true, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.NoHistory) + " " + c.File.value_or("-") + " " + c.Env.value_or("-"));
        // Set or cleared again for every row, so that the value of the row before does not carry
        // over.
        SetEnv("KELVO_HISTORY", c.Env);
        SetEnv("XDG_STATE_HOME", xdg);
        HistoryTest::TWarnings warnings;
        std::unique_ptr<THistory> history = OpenUploadHistory(c.NoHistory, c.File, warnings.Sink());
        EXPECT_TRUE(warnings.Messages.empty());
        // Stops the test on a mismatch, so c.Written holds a value wherever it is dereferenced
        // below.
        ASSERT_EQ(history != nullptr, c.Written.has_value());
        if (history) {
            EXPECT_EQ(history->Path(), *c.Written);
            EXPECT_TRUE(history->Writable());
        }
    }
    // The first row made this folder on the way to the default file.
    struct stat info {};
    ASSERT_EQ(stat((xdg + "/kelvo-loader").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    unsetenv("KELVO_HISTORY");
    unsetenv("XDG_STATE_HOME");
}

TEST(RunRecorder, AFolderThatCannotBeMadeWarnsOnce)
{
    TScratchDir scratch;
    // With a plain file where the state folder belongs, no folder can be made below it.
    scratch.Write("state", "a file, not a folder");
    setenv("XDG_STATE_HOME", scratch.File("state").c_str(), 1);
    unsetenv("KELVO_HISTORY");
    HistoryTest::TWarnings warnings;
    EXPECT_EQ(OpenUploadHistory(false, std::nullopt, warnings.Sink()), nullptr);
    ASSERT_EQ(warnings.Messages.size(), 1u);
    EXPECT_THAT(warnings.Messages[0], HasSubstr("cannot keep the upload history: cannot make the folder"));
    unsetenv("XDG_STATE_HOME");
}

TEST(RunRecorder, RowsCarryWhatTheRunsShare)
{
    TScratchDir scratch;
    THistory history(scratch.File("h.sqlite3"), TAccess::Write, nullptr);
    // The package goes in with a path and with the byte 0xFC, which is a u with two dots in
    // Latin-1. The row has to hold the bare file name and the UTF-8 form of that letter, the bytes
    // C3 BC.
    const TPackageFacts package{"site/fw/kelvo-3.2.upg", "Kelvo v3 f\xfcr Tests", Sha256Hex("image"), 5, 1,
                                "D41BA4ECA1EDC672"};
    TRunRecorder recorder(&history, "kelvo-upload", package);
    const auto ids = recorder.Begun({{"127.0.0.2", 1}, {"127.0.0.3", 1}});
    recorder.Ended(ids[0], "ok", 1, std::nullopt, 0.25);
    recorder.Ended(recorder.Begun("127.0.0.3", 2), "time-out", 0, 111, 5.5);

    // The two rows come oldest first. Attempt 1 was left open and reads as unknown; attempt 2
    // carries the result and errno of its own Ended.
    const auto runs = history.RunsOf("127.0.0.3");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].ResultName, "unknown");
    EXPECT_EQ(runs[1].ResultName, "time-out");
    EXPECT_EQ(runs[1].Attempt, 2);
    EXPECT_EQ(runs[1].Errno, 111);
    const auto done = history.Latest("127.0.0.2");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->Invocation, recorder.Invocation());
    EXPECT_EQ(runs[0].Invocation, recorder.Invocation());
    EXPECT_EQ(done->Program, "kelvo-upload");
    EXPECT_EQ(done->Version, KELVO_VERSION);
    EXPECT_EQ(done->User, UserName());
    EXPECT_EQ(done->Host, HostName());
    EXPECT_EQ(done->PackageName, "kelvo-3.2.upg");
    EXPECT_EQ(done->Description, "Kelvo v3 f\xc3\xbcr Tests");
    EXPECT_EQ(done->ImageSha256, Sha256Hex("image"));
    EXPECT_EQ(done->ImageBytes, 5);
    EXPECT_EQ(done->PlannedBlocks, 1);
    EXPECT_EQ(done->SigningKey, "D41BA4ECA1EDC672");
    EXPECT_EQ(done->BlocksAnswered, 1);
    EXPECT_TRUE(ParseIsoTime(done->Started));
    // Times in the same ISO form sort as text the way they sort in time. Both may fall into the
    // same millisecond, hence less or equal.
    EXPECT_LE(done->Started, *done->Ended);

    // Without a history nothing is recorded and nothing fails.
    TRunRecorder none(nullptr, "kelvo-upload", package);
    EXPECT_EQ(none.Begun("127.0.0.4", 1), std::nullopt);
    // An id is passed here although Begun gave none, so it is the missing history, not a missing
    // id, that has to stop this call.
    none.Ended(std::int64_t{1}, "ok", 1, std::nullopt, 1);
    EXPECT_EQ(history.Latest("127.0.0.2")->ResultName, "ok");
}
