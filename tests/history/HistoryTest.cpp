// SPDX-License-Identifier: GPL-3.0-or-later
// The upload history on real files: rows begun and ended, what reads back,
// the schema, and every trouble a history file can have (not a database,
// someone else's database, a newer schema, read-only, a full disk), each
// told once and never thrown at the uploader.
#include "history/History.h"
#include "tests/history/HistoryTestSupport.h"
#include "tests/history/PrivateMount.h"
#include "tests/support/ScratchDir.h"
#include "text/Latin1.h"

#include <gmock/gmock.h>
#include <cstdio>
#include <gtest/gtest.h>

#include <tuple>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace KelvoHistory;
using namespace HistoryTest;
using ::testing::HasSubstr;

namespace {

// What a raw connection reads from the file, to check it without the class.
std::string Pragma(const std::string& Path, const std::string& Sql)
{
    sqlite3* db = nullptr;
    // Read-only without the create flag, so a check can neither make a missing file nor alter the
    // one it looks at.
    sqlite3_open_v2(Path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    // Stays when the open or the SQL fails or no row comes back, so the caller's comparison fails
    // with a readable text.
    std::string value = "(none)";
    if (sqlite3_prepare_v2(db, Sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    // The text from sqlite3_column_text belongs to the statement, so it is copied into value
    // before this. The statement goes before the connection, because sqlite3_close refuses with
    // SQLITE_BUSY while a statement is still open.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

// The tables and indexes of schema 1, as the first release wrote them.
const std::string SchemaOneTables =
    "CREATE TABLE runs (id INTEGER PRIMARY KEY, invocation TEXT NOT NULL, started TEXT NOT NULL, ended TEXT,"
    " program TEXT NOT NULL, version TEXT NOT NULL, user TEXT NOT NULL, host TEXT NOT NULL,"
    " device TEXT NOT NULL, attempt INTEGER NOT NULL, package_name TEXT NOT NULL,"
    " package_description TEXT NOT NULL, image_sha256 TEXT NOT NULL, image_bytes INTEGER NOT NULL,"
    " planned_blocks INTEGER NOT NULL, blocks_answered INTEGER, result TEXT, errno INTEGER, seconds REAL);"
    "CREATE INDEX runs_by_device ON runs (device, id);"
    "CREATE INDEX runs_by_image ON runs (image_sha256);";

// Makes the file if it is missing and runs all the statements of Sql in one call, stopping at the
// first that fails. The ASSERT leaves this helper alone and not the calling test, which then goes
// on with whatever file there is.
void RawSql(const std::string& Path, const std::string& Sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, Sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

}  // namespace

TEST(History, RowsBegunAndEndedReadBackWithEveryField)
{
    TScratchDir scratch;
    const std::string path = scratch.File("history.sqlite3");
    TWarnings warnings;
    THistory history(path, TAccess::Write, warnings.Sink());
    ASSERT_TRUE(history.Writable());

    // Same image and same start time for both runs, so the device address is what has to keep them
    // apart when they are read back with Latest.
    const TRunStart a = Start("127.0.0.2", ShaOf("image 1"), "2026-12-15T10:00:00.000Z");
    TRunStart b = Start("127.0.0.3", ShaOf("image 1"), "2026-12-15T10:00:00.000Z");
    // The Latin-1 byte fc becomes the two UTF-8 bytes c3 bc, which is the text expected back from
    // the row further down.
    b.Description = KelvoText::Latin1ToUtf8("Kelvo v3 f\xfcr Tests");
    b.Attempt = 2;
    const auto ids = history.Begin({a, b});
    // Checked with ASSERT because the next lines index ids: one id is expected for each start, in
    // the order given, so ids[0] belongs to a and ids[1] to b.
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(ids[0] && ids[1]);
    history.End(ids[0], End("ok", 256, std::nullopt, 7.412, "2026-12-15T10:00:07.412Z"));

    const std::optional<TRunRecord> done = history.Latest("127.0.0.2");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->Invocation, a.Invocation);
    EXPECT_EQ(done->Started, "2026-12-15T10:00:00.000Z");
    EXPECT_EQ(done->Ended, "2026-12-15T10:00:07.412Z");
    EXPECT_EQ(done->Program, "kelvo-upload");
    EXPECT_EQ(done->Version, "1.0.0");
    EXPECT_EQ(done->User, "operator");
    EXPECT_EQ(done->Host, "maint-host");
    EXPECT_EQ(done->PackageName, "kelvo-3.2.upg");
    EXPECT_EQ(done->Description, "Kelvo v3 firmware 3.2");
    EXPECT_EQ(done->ImageSha256, ShaOf("image 1"));
    EXPECT_EQ(done->ImageBytes, 32768);
    EXPECT_EQ(done->PlannedBlocks, 256);
    EXPECT_EQ(done->BlocksAnswered, 256);
    EXPECT_EQ(done->ResultName, "ok");
    EXPECT_EQ(done->Errno, std::nullopt);
    EXPECT_DOUBLE_EQ(*done->Seconds, 7.412);

    // Begun and never ended: its program stopped. Never ok.
    const std::optional<TRunRecord> open = history.Latest("127.0.0.3");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->ResultName, "unknown");
    EXPECT_EQ(open->Ended, std::nullopt);
    EXPECT_EQ(open->BlocksAnswered, std::nullopt);
    EXPECT_EQ(open->Attempt, 2);
    EXPECT_EQ(open->Description, "Kelvo v3 f\xc3\xbcr Tests");

    EXPECT_EQ(history.Latest("127.0.0.4"), std::nullopt);
    EXPECT_TRUE(warnings.Messages.empty()) << warnings.Messages.front();
    EXPECT_EQ(Pragma(path, "PRAGMA user_version"), std::to_string(SchemaVersion));
    EXPECT_EQ(Pragma(path, "PRAGMA journal_mode"), "wal");
}

// A file of schema 1, as the first version wrote it: read as it is, and
// taken to the current schema by a writer; its old rows have no stray
// replies known.
TEST(History, AFileOfSchemaOneIsReadAndTakenToTheCurrentSchema)
{
    TScratchDir scratch;
    // The INSERT names no columns, so it must give all 19 values in table order. The user_version
    // is set by hand, since SQLite leaves it at 0 and it is what marks the file as schema 1.
    const std::string schemaOne =
        SchemaOneTables +
        "INSERT INTO runs VALUES (1, 'i', '2026-12-14T09:00:00.000Z', '2026-12-14T09:00:07.500Z', 'kelvo-upload',"
        " '1.0.0', 'op', 'host', '127.0.0.2', 1, 'a.upg', 'd', 'sha', 300, 3, 3, 'ok', NULL, 7.5);"
        "PRAGMA user_version=1;";
    const std::string path = scratch.File("one.sqlite3");
    RawSql(path, schemaOne);

    {
        // The inner block closes the reader before the file is checked and before a writer
        // migrates it.
        THistory reader(path, TAccess::Read, nullptr);
        const std::optional<TRunRecord> old = reader.Latest("127.0.0.2");
        ASSERT_TRUE(old);
        EXPECT_EQ(old->ResultName, "ok");
        EXPECT_EQ(old->StrayReplies, std::nullopt);
        // Summed without the column the file lacks: no stray reply known.
        const std::vector<KelvoHistory::TResultTally> tallies = reader.EndedTallies();
        ASSERT_EQ(tallies.size(), 1u);
        // A missing count adds nothing to a sum: the row itself reads back as nullopt, while the
        // tally over it gives 0.
        EXPECT_EQ(std::tie(tallies[0].Device, tallies[0].ResultName, tallies[0].Runs, tallies[0].StrayReplies),
                  std::make_tuple(std::string("127.0.0.2"), std::string("ok"), std::int64_t{1}, std::int64_t{0}));
    }
    EXPECT_EQ(Pragma(path, "PRAGMA user_version"), "1") << "a reader changed the file";

    TWarnings warnings;
    THistory history(path, TAccess::Write, warnings.Sink());
    ASSERT_TRUE(history.Writable());
    // FoundVersion keeps the version met on opening, so it still says 1 although the file has
    // already been migrated, as the next check shows.
    EXPECT_EQ(history.FoundVersion(), 1);
    EXPECT_EQ(Pragma(path, "PRAGMA user_version"), std::to_string(SchemaVersion));
    TRunEnd end = End("ok", 3, std::nullopt, 7.5, "2026-12-15T10:00:07.500Z");
    end.StrayReplies = 2;
    // Begin returns the id that End needs, so nesting the calls begins the row and ends it at
    // once. The stray replies travel in the end, not in the start.
    history.End(history.Begin(Start("127.0.0.2", ShaOf("image"), "2026-12-15T10:00:00.000Z")), end);
    const std::vector<TRunRecord> runs = history.RunsOf("127.0.0.2");
    ASSERT_EQ(runs.size(), 2u);
    // RunsOf gives the oldest run first, so index 0 is the migrated row and index 1 the one just
    // written.
    EXPECT_EQ(runs[0].StrayReplies, std::nullopt);
    EXPECT_EQ(runs[0].BlocksAnswered, 3);
    EXPECT_EQ(runs[1].StrayReplies, 2);
    const std::vector<KelvoHistory::TResultTally> tallies = history.EndedTallies();
    ASSERT_EQ(tallies.size(), 1u);
    // Two ended runs; the old row's unknown count and the new row's 2 add up to 2. LastEnded is
    // the later of the two ends, 15 December and not 14 December.
    EXPECT_EQ(std::tie(tallies[0].Runs, tallies[0].StrayReplies, tallies[0].LastEnded),
              std::make_tuple(std::int64_t{2}, std::int64_t{2}, std::string("2026-12-15T10:00:07.500Z")));
    EXPECT_TRUE(warnings.Messages.empty()) << warnings.Messages.front();
}

// A file of schema 2 (stray replies and signing keys, no stages): its rows
// read with no stage and no hint, and a writer takes it to schema 3, whose
// rows keep both.
TEST(History, AFileOfSchemaTwoGainsTheStageAndTheHint)
{
    TScratchDir scratch;
    const std::string path = scratch.File("two.sqlite3");
    // ALTER TABLE puts new columns at the end, so the row now needs 21 values: the 19 of schema 1,
    // then NULL for signing_key and 0 for stray_replies. That 0 is a known count and must read
    // back as 0, unlike the nullopt of a schema 1 row.
    RawSql(path, SchemaOneTables +
                     "ALTER TABLE runs ADD COLUMN signing_key TEXT; ALTER TABLE runs ADD COLUMN stray_replies INTEGER;"
                     "INSERT INTO runs VALUES (1, 'i', '2026-12-14T09:00:00.000Z', '2026-12-14T09:00:12.500Z',"
                     " 'kelvo-upload', '1.0.0', 'op', 'host', '127.0.0.2', 1, 'a.upg', 'd', 'sha', 300, 3, 0,"
                     " 'time-out', NULL, 12.5, NULL, 0);"
                     "PRAGMA user_version=2;");
    {
        THistory reader(path, TAccess::Read, nullptr);
        const std::optional<TRunRecord> old = reader.Latest("127.0.0.2");
        ASSERT_TRUE(old);
        EXPECT_EQ(old->ResultName, "time-out");
        EXPECT_EQ(old->StrayReplies, 0);
        EXPECT_EQ(old->Stage, std::nullopt);
        EXPECT_EQ(old->Hint, std::nullopt);
    }
    EXPECT_EQ(Pragma(path, "PRAGMA user_version"), "2") << "a reader changed the file";

    TWarnings warnings;
    THistory history(path, TAccess::Write, warnings.Sink());
    ASSERT_TRUE(history.Writable());
    EXPECT_EQ(history.FoundVersion(), 2);
    // The version is written out here and not taken from SchemaVersion, so this line has to be
    // changed when the schema moves on.
    EXPECT_EQ(Pragma(path, "PRAGMA user_version"), "3");
    TRunEnd end = End("time-out", 39, std::nullopt, 5.1, "2026-12-15T10:00:05.100Z");
    end.Stage = "block 40";
    end.Hint = "the link dropped a datagram";
    history.End(history.Begin(Start("127.0.0.2", ShaOf("image"), "2026-12-15T10:00:00.000Z")), end);
    history.End(history.Begin(Start("127.0.0.3", ShaOf("image"), "2026-12-15T10:00:00.000Z")),
                End("ok", 3, std::nullopt, 7.5, "2026-12-15T10:00:07.500Z"));
    const std::vector<TRunRecord> runs = history.RunsOf("127.0.0.2");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].Stage, std::nullopt);
    EXPECT_EQ(runs[1].Stage, "block 40");
    EXPECT_EQ(runs[1].Hint, "the link dropped a datagram");
    // A run with nothing to say stores no empty texts.
    const std::optional<TRunRecord> ok = history.Latest("127.0.0.3");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Stage, std::nullopt);
    EXPECT_EQ(ok->Hint, std::nullopt);
    EXPECT_TRUE(warnings.Messages.empty()) << warnings.Messages.front();
}

TEST(History, TheLatestRunIsTheLastBegunAcrossInvocations)
{
    TScratchDir scratch;
    const std::string path = scratch.File("h.sqlite3");
    {
        // The first object is closed before the second opens the same file, so what is read below
        // comes from the disk and not from anything the object remembered.
        THistory first(path, TAccess::Write, nullptr);
        first.End(first.Begin(Start("127.0.0.9", ShaOf("old"))), End("ok", 256, std::nullopt, 7.5));
        first.End(first.Begin(Start("127.0.0.10", ShaOf("old"))), End("time-out", 3, 111, 12.5));
    }
    THistory second(path, TAccess::Write, nullptr);
    // Same device as the first row of the earlier object but another image, so the digest tells
    // which of the two runs Latest picked.
    const auto id = second.Begin(Start("127.0.0.9", ShaOf("new")));
    second.End(id, End("invalid-ack", 5, std::nullopt, 7.9));
    // Ending a row twice keeps the first end.
    second.End(id, End("ok", 256, std::nullopt, 1));

    EXPECT_EQ(second.Latest("127.0.0.9")->ImageSha256, ShaOf("new"));
    // Still the first end: had the second call to End gone through, this would read "ok".
    EXPECT_EQ(second.Latest("127.0.0.9")->ResultName, "invalid-ack");
    const std::vector<TRunRecord> runs = second.RunsOf("127.0.0.9");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].ImageSha256, ShaOf("old"));
    EXPECT_EQ(runs[1].ImageSha256, ShaOf("new"));
    EXPECT_LT(runs[0].Id, runs[1].Id);

    std::vector<TRunRecord> latest = second.LatestOfEveryDevice();
    ASSERT_EQ(latest.size(), 2u);
    std::sort(latest.begin(), latest.end(), [](auto& A, auto& B) { return A.Device < B.Device; });
    EXPECT_EQ(latest[0].Device, "127.0.0.10");
    EXPECT_EQ(latest[0].ResultName, "time-out");
    EXPECT_EQ(latest[0].Errno, 111);
    EXPECT_EQ(latest[1].Device, "127.0.0.9");
    EXPECT_EQ(latest[1].ResultName, "invalid-ack");
}

TEST(History, AnEmptyFileIsSetUpAndAReaderNeverWrites)
{
    TScratchDir scratch;
    // A reader of a missing file sees no runs and makes no file.
    THistory missing(scratch.File("none.sqlite3"), TAccess::Read, nullptr);
    // A missing file is an empty history to a reader and not an error: the call returns no rows
    // and throws nothing.
    EXPECT_TRUE(missing.LatestOfEveryDevice().empty());
    EXPECT_EQ(scratch.Read("none.sqlite3"), std::nullopt);

    // A zero-byte file (schema 0) is migrated to the current schema.
    const std::string path = scratch.Write("empty.sqlite3", "");
    THistory reader(path, TAccess::Read, nullptr);
    EXPECT_TRUE(reader.LatestOfEveryDevice().empty());
    EXPECT_EQ(reader.FoundVersion(), 0);
    // The reader stays open while the writer sets the file up. Both report version 0, because each
    // tells what it met on opening and not what the file has become.
    THistory writer(path, TAccess::Write, nullptr);
    EXPECT_TRUE(writer.Writable());
    EXPECT_EQ(writer.FoundVersion(), 0);
    EXPECT_TRUE(writer.Begin(Start("127.0.0.2", ShaOf("x"))));
    EXPECT_EQ(Pragma(path, "PRAGMA user_version"), std::to_string(SchemaVersion));
}

// Files a history can be: each gives one warning that says what it is, and
// no call throws or records anything.
TEST(History, TroubledFilesWarnOnceAndRecordNothing)
{
    // One kind of trouble: Make builds it at a path where nothing exists yet, and Warning is a
    // part of the text that the one warning must contain.
    struct TCase {
        const char* Name;
        std::function<void(const std::string& Path)> Make;
        const char* Warning;
        bool Readable;  // --skip-current can still use it
    };
    // Kept in a variable because the table below holds a bare pointer into it, so this string must
    // live as long as cases does.
    const std::string newer = "was written by a newer version of Kelvo Loader (schema 7, this one knows " +
                              std::to_string(SchemaVersion) + "): it is read but not written";
    const TCase cases[] = {
        {"text", [](const std::string& P) { WriteAll(P, std::string(5000, 'k')); },
         "is not an SQLite database", false},
        {"other database", [](const std::string& P) { RawSql(P, "CREATE TABLE notes (x TEXT)"); },
         "is an SQLite database with other data", false},
        {"newer schema",
         [](const std::string& P) {
             {
                 // Starts from a real history with one ended run, so there is something to read
                 // back. The block closes it before the raw SQL adds a column and raises the
                 // version to 7.
                 THistory old(P, TAccess::Write, nullptr);
                 old.End(old.Begin(Start("127.0.0.2", ShaOf("x"))), End("ok", 256, std::nullopt, 7));
             }
             RawSql(P, "ALTER TABLE runs ADD COLUMN site TEXT; PRAGMA user_version=7");
         },
         newer.c_str(), true},
        {"folder", [](const std::string& P) { ASSERT_EQ(mkdir(P.c_str(), 0700), 0); },
         "is not a regular file (a folder)", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScratchDir scratch;
        const std::string path = scratch.File("history.sqlite3");
        c.Make(path);
        // Taken after Make has closed its own connections, so it is the settled file that is
        // compared at the end of the loop.
        const std::optional<std::string> before = scratch.Read("history.sqlite3");
        TWarnings warnings;
        THistory history(path, TAccess::Write, warnings.Sink());
        EXPECT_FALSE(history.Writable());
        EXPECT_EQ(history.Begin(Start("127.0.0.3", ShaOf("x"))), std::nullopt);
        history.End(std::int64_t{1}, End("ok", 256, std::nullopt, 7));
        const std::optional<TRunRecord> latest = history.Latest("127.0.0.2");
        EXPECT_EQ(latest.has_value(), c.Readable);
        // Counted after the opening, a Begin, an End and a Latest, so trouble met again by a later
        // call must not be told again.
        ASSERT_EQ(warnings.Messages.size(), 1u);
        EXPECT_THAT(warnings.Messages[0], HasSubstr(c.Warning));
        EXPECT_THAT(warnings.Messages[0], HasSubstr(path));
        // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print the whole binary
        // content on failure.
        EXPECT_TRUE(scratch.Read("history.sqlite3") == before) << "the file was changed";
    }
}

TEST(History, AReaderRefusesWhatIsNoHistory)
{
    TScratchDir scratch;
    const std::string text = scratch.Write("text.sqlite3", std::string(5000, 'k'));
    // Built outside the try block: opening must not throw even on a file that is no database. The
    // refusal comes as EHistory from the first query.
    THistory reader(text, TAccess::Read, nullptr);
    try {
        reader.LatestOfEveryDevice();
        ADD_FAILURE() << "no refusal";
    } catch (const EHistory& error) {
        EXPECT_THAT(error.what(), HasSubstr("is not an SQLite database"));
    }
}

TEST(History, AReadOnlyFileIsReadAndNotWritten)
{
    TScratchDir scratch;
    // Mounted over the scratch folder before the history is made, so that the file lies on the
    // mount whose access is changed later. Where no mount can be had the test is skipped, not
    // failed.
    TPrivateTmpfs tmpfs(scratch.Path(), 1 << 20);
    if (!tmpfs.Mounted())
        GTEST_SKIP() << tmpfs.Why();
    const std::string path = scratch.File("history.sqlite3");
    {
        // The writer must be closed before the mount changes, because Linux refuses to make a file
        // system read-only while a file on it is open for writing.
        THistory history(path, TAccess::Write, nullptr);
        history.End(history.Begin(Start("127.0.0.2", ShaOf("x"))), End("ok", 256, std::nullopt, 7));
    }
    ASSERT_TRUE(tmpfs.MakeReadOnly()) << tmpfs.Why();

    TWarnings warnings;
    THistory history(path, TAccess::Write, warnings.Sink());
    // Opened for writing, the history falls back to reading: Begin gives no id, yet Latest still
    // finds the run recorded before.
    EXPECT_FALSE(history.Writable());
    EXPECT_EQ(history.Begin(Start("127.0.0.2", ShaOf("y"))), std::nullopt);
    const std::optional<TRunRecord> latest = history.Latest("127.0.0.2");
    ASSERT_TRUE(latest) << (warnings.Messages.empty() ? "" : warnings.Messages.front());
    EXPECT_EQ(latest->ImageSha256, ShaOf("x"));
    ASSERT_EQ(warnings.Messages.size(), 1u) << warnings.Messages.back();
    EXPECT_THAT(warnings.Messages[0], HasSubstr("is read-only: runs are not recorded"));

    THistory reader(path, TAccess::Read, nullptr);
    EXPECT_EQ(reader.RunsOf("127.0.0.2").size(), 1u);
}

TEST(History, AFullDiskTurnsWritingOffWithOneWarning)
{
    TScratchDir scratch;
    // 256 << 10 is 262,144 bytes: room enough to set up the history and end one run, and little
    // enough to be filled at once.
    TPrivateTmpfs tmpfs(scratch.Path(), 256 << 10);
    if (!tmpfs.Mounted())
        GTEST_SKIP() << tmpfs.Why();
    const std::string path = scratch.File("history.sqlite3");
    TWarnings warnings;
    THistory history(path, TAccess::Write, warnings.Sink());
    ASSERT_TRUE(history.Writable());
    // One run is finished while there is still room, so the end of the test can show that earlier
    // rows outlive the failure.
    const auto first = history.Begin(Start("127.0.0.2", ShaOf("x")));
    ASSERT_TRUE(first);
    history.End(first, End("ok", 256, std::nullopt, 7));
    ASSERT_GT(tmpfs.Fill("ballast"), 0u);

    // Rows until the disk refuses (the WAL may hold a few first); then no
    // more attempts and no more warnings.
    int recorded = 0;
    // The loop ends as soon as a refused write turns Writable off. The limit of 2000 keeps the
    // test finite if that does not happen, and the checks after it then fail.
    for (int i = 0; i < 2000 && history.Writable(); ++i) {
        TRunStart run = Start("127.0.1." + std::to_string(i % 250), ShaOf("x"));
        run.Description = std::string(200, 'd');
        if (history.Begin(run))
            ++recorded;
    }
    EXPECT_FALSE(history.Writable());
    EXPECT_LT(recorded, 2000);
    EXPECT_EQ(history.Begin(Start("127.0.0.9", ShaOf("x"))), std::nullopt);
    // Uses the id of a row that exists, with another result. It must add no second warning and
    // leave the row's "ok" as it was.
    history.End(first, End("error", 0, 28, 1));
    ASSERT_EQ(warnings.Messages.size(), 1u);
    EXPECT_THAT(warnings.Messages[0], HasSubstr("cannot write the upload history"));
    EXPECT_THAT(warnings.Messages[0], HasSubstr("full"));
    ASSERT_TRUE(history.Latest("127.0.0.2"));
    EXPECT_EQ(history.Latest("127.0.0.2")->ResultName, "ok");
}

// Three programs write at once while a fourth reads: every row arrives, and
// none of them meets a locked database.
TEST(History, WritersAtOnceLoseNoRow)
{
    TScratchDir scratch;
    const std::string path = scratch.File("history.sqlite3");
    constexpr int Writers = 3, Runs = 150;
    // Each transaction holds the file for a moment, but a loaded machine may
    // leave a writer holding it unscheduled for longer than the programs'
    // busy time-out: this is about losing no row, so wait as long as it takes.
    constexpr std::chrono::minutes Patient{2};
    // Real processes, not threads. Each opens its own THistory after the fork, because an SQLite
    // connection must not be carried over into a child.
    std::vector<pid_t> children;
    for (int w = 0; w < Writers; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int warned = 0;
            // A warning is shown, so that a refused writer says why.
            THistory history(
                path, TAccess::Write,
                [&](const std::string& Text) {
                    ++warned;
                    std::fprintf(stderr, "writer %d: %s\n", w, Text.c_str());
                },
                Patient);
            for (int i = 0; i < Runs; ++i) {
                // With 150 runs the last part goes from 1 to 150 and the third part is the
                // writer's number, so each of the 450 rows has a device of its own.
                const std::string device = "127.0." + std::to_string(w) + "." + std::to_string(i % 200 + 1);
                history.End(history.Begin(Start(device, ShaOf("x"))), End("ok", 256, std::nullopt, 1));
            }
            // The exit status is how the child reports, since its test results do not reach the
            // parent. _exit runs no destructors and no exit handlers, so the child does not remove
            // the scratch folder that the others still use.
            _exit(warned == 0 && history.Writable() ? 0 : 1);
        }
        children.push_back(pid);
    }
    bool readerFailed = false;
    for (int round = 0; round < 50; ++round) {
        // Opened anew in each of the 50 rounds, so that opening also meets the moments when a
        // writer is making the file or holding it.
        THistory reader(path, TAccess::Read, nullptr, Patient);
        try {
            reader.LatestOfEveryDevice();
        } catch (const EHistory& error) {
            // Before the first writer made the file it may be empty; no
            // other refusal is allowed.
            readerFailed = true;
            ADD_FAILURE() << error.what();
        }
    }
    for (const pid_t pid : children) {
        int status = 0;
        // All the children are waited for before the rows are counted; counting sooner could miss
        // runs still being written.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer was refused";
    }
    EXPECT_FALSE(readerFailed);
    // 3 writers with 150 runs each make 450. Counting by result covers End as well as Begin, since
    // a row that was begun but not ended has no 'ok'.
    EXPECT_EQ(Pragma(path, "SELECT count(*) FROM runs WHERE result = 'ok'"), std::to_string(Writers * Runs));
}

TEST(History, ResultNamesAndDescriptions)
{
    // Bytes below 80 stay as they are, here 61 and 7f. From 80 up each becomes two: 80 gives c2
    // 80, a0 gives c2 a0, and ff gives c3 bf (c0 plus the top two bits, then 80 plus the low six).
    EXPECT_EQ(KelvoText::Latin1ToUtf8(std::string("a\x7f\x80\xa0\xff", 5)), "a\x7f\xc2\x80\xc2\xa0\xc3\xbf");
    const auto& names = ResultNames();
    // Checks that these names are in the list, not that the list holds nothing else, so a new
    // result name does not break the test.
    for (const char* name : {"ok", "invalid-ack", "time-out", "error", "interrupted", "unknown"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

// A history written by the first release (schema 1, as its code made it:
// the table, its indexes, WAL, a finished row and a begun one) is upgraded in
// place to schema 2: every row and field kept, the old rows "not verified",
// and the image digests are the same values the new code computes.
TEST(History, SchemaOneUpgradesInPlace)
{
    TScratchDir scratch;
    const std::string path = scratch.File("release-1.sqlite3");
    // The first row is complete. The second INSERT names its columns and leaves out ended,
    // blocks_answered, result, errno and seconds, which stay NULL as in a run that was begun and
    // not ended. The 7 image bytes are the length of "image 1", the text behind the stored digest.
    RawSql(path,
           "PRAGMA journal_mode=WAL;" + SchemaOneTables +
           "INSERT INTO runs VALUES (1, 'inv-1', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:02.500Z',"
           "  'kelvo-upload', '1.0.0', 'ops', 'site-7', '127.0.0.2', 1, 'fw.upg', 'Kelvo 3.1',"
           "  'bdd295acb9859817b9da544524ed3525a64f61bf5edb16deb0c28b6ae63d378b', 7, 1, 1, 'ok', NULL, 2.5);"
           "INSERT INTO runs (id, invocation, started, program, version, user, host, device, attempt, package_name,"
           "  package_description, image_sha256, image_bytes, planned_blocks)"
           "  VALUES (2, 'inv-1', '2026-12-01T10:00:00.000Z', 'kelvo-upload', '1.0.0', 'ops', 'site-7',"
           "  '127.0.0.3', 1, 'fw.upg', 'Kelvo 3.1', 'bdd295acb9859817b9da544524ed3525a64f61bf5edb16deb0c28b6ae63d378b',"
           "  7, 1);"
           "PRAGMA user_version=1;");

    // A reader reads it as it is and changes nothing.
    {
        THistory reader(path, TAccess::Read, nullptr);
        EXPECT_EQ(reader.FoundVersion(), 1);
        const std::optional<TRunRecord> old = reader.Latest("127.0.0.2");
        ASSERT_TRUE(old);
        EXPECT_EQ(old->ResultName, "ok");
        EXPECT_EQ(old->SigningKey, std::nullopt);
    }
    EXPECT_EQ(Pragma(path, "PRAGMA user_version"), "1");

    TWarnings warnings;
    THistory writer(path, TAccess::Write, warnings.Sink());
    EXPECT_TRUE(writer.Writable());
    EXPECT_EQ(writer.FoundVersion(), 1);
    EXPECT_EQ(Pragma(path, "PRAGMA user_version"), std::to_string(SchemaVersion));
    // Same device as the old finished row, so RunsOf returns the migrated row and the new signed
    // one side by side.
    TRunStart signedRun = Start("127.0.0.2", ShaOf("image 1"));
    signedRun.SigningKey = "D41BA4ECA1EDC672";
    EXPECT_TRUE(writer.Begin(signedRun));
    EXPECT_TRUE(warnings.Messages.empty()) << warnings.Messages.front();

    const std::vector<TRunRecord> runs = writer.RunsOf("127.0.0.2");
    ASSERT_EQ(runs.size(), 2u);
    const TRunRecord& old = runs[0];
    EXPECT_EQ(old.Id, 1);
    EXPECT_EQ(old.Invocation, "inv-1");
    EXPECT_EQ(old.Ended, "2026-12-01T10:00:02.500Z");
    EXPECT_EQ(old.User, "ops");
    EXPECT_EQ(old.Host, "site-7");
    EXPECT_EQ(old.Description, "Kelvo 3.1");
    EXPECT_EQ(old.BlocksAnswered, 1);
    // Compared exactly, which is sound here because 2.5 has an exact binary form.
    EXPECT_EQ(old.Seconds, 2.5);
    EXPECT_EQ(old.ResultName, "ok");
    EXPECT_EQ(old.SigningKey, std::nullopt);
    // The digest the first release stored is the one computed now.
    EXPECT_EQ(old.ImageSha256, ShaOf("image 1"));
    EXPECT_EQ(runs[1].SigningKey, "D41BA4ECA1EDC672");
    const std::optional<TRunRecord> begun = writer.Latest("127.0.0.3");
    ASSERT_TRUE(begun);
    // The NULL result of the old row still reads as "unknown" after the upgrade, so migrating does
    // not finish a run that was left open.
    EXPECT_EQ(begun->ResultName, "unknown");
}
