// SPDX-License-Identifier: GPL-3.0-or-later
// The built kelvo-history against history files made through the library:
// its views, filters and outputs, where it looks, and its refusals.
#include "history/History.h"
#include "history/Metrics.h"
#include "tests/history/HistoryTestSupport.h"
#include "tests/support/PromMetrics.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace HistoryTest;
using KelvoHistory::TAccess;
using KelvoHistory::THistory;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Checks kelvo-history from the outside: a fixture stores six runs of five devices through the
// library, then a test starts the program as a child process and compares its exit status,
// standard output and standard error with exact texts. KELVO_HISTORY usually leads the child to
// the fixture's file; tests of the lookup, of exports and of unreadable files name other paths.
// Some tests first change that file through SQLite itself. Expected ids, counts and times rest on
// the rows that SetUp writes and on their order. One test leaves the program out and asks the
// library for its metrics text.
const std::string Program = KELVO_HISTORY_PROGRAM;

// The image of a package file: the first 32768 bytes of the file.
std::string Package32() { return PatternText(40000, 7); }
// The package is 40000 bytes long, so 7232 bytes follow the image. A digest taken over the whole
// file would differ from this one, and the lookup by package file would then find no device.
std::string NewImage() { return Package32().substr(0, 32768); }

// A history of a small fleet:
//   127.0.0.2   new image, Time Out after error 111
//   127.0.0.9   new image, Invalid ACK at block 3
//   127.0.0.10  old image ok on the 14th, then the new image ok, signed
//   127.0.0.11  old image ok on the 14th
//   127.0.0.12  new image begun, never ended (its program was killed)
class HistoryTool : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test and calls this before the test's body.
    // The writing history is a local variable, so it is gone before the program starts to read.
    void SetUp() override
    {
        FPath = FScratch.File("fleet.sqlite3");
        THistory history(FPath, TAccess::Write, nullptr);
        const std::string old = ShaOf("old image"), now = ShaOf(NewImage());
        const std::string day1 = "2026-12-14T09:00:00.000Z", day2 = "2026-12-15T10:00:00.000Z";
        // Takes the row that Start builds and replaces what differs for the older firmware. Both
        // old runs carry the same invocation, which is not the default one of the later runs.
        auto oldRun = [&](const std::string& Device) {
            KelvoHistory::TRunStart run = Start(Device, old, day1, "11111111-1111-4111-8111-111111111111");
            run.PackageName = "kelvo-3.1.upg";
            run.Description = "Kelvo v3 firmware 3.1";
            return run;
        };
        history.End(history.Begin(oldRun("127.0.0.10")), End("ok", 256, std::nullopt, 7.5, "2026-12-14T09:00:07.500Z"));
        history.End(history.Begin(oldRun("127.0.0.11")), End("ok", 256, std::nullopt, 7.5, "2026-12-14T09:00:07.500Z"));
        KelvoHistory::TRunStart odd = Start("127.0.0.2", now, day2);
        // The name holds an ESC byte that starts the terminal's clear-screen sequence; the
        // description holds a comma, quotes and a two-byte letter. Between them they need the
        // escaping rules of the table, JSON, CSV and metrics, which all differ.
        odd.PackageName = "odd\x1b[2J name.upg";
        odd.Description = "3.2, \"f\xc3\xbcr\" Tests";
        KelvoHistory::TRunStart signedRun = Start("127.0.0.10", now, day2);
        signedRun.SigningKey = "D41BA4ECA1EDC672";
        // Ids follow the order of writing: the two old runs took 1 and 2, so this batch gets 3 to
        // 6. The JSON and CSV tests expect id 3 for its first row, so a run added before this line
        // changes their texts.
        const auto ids = history.Begin({odd, Start("127.0.0.9", now, day2), signedRun, Start("127.0.0.12", now, day2)});
        // The fourth id gets no end on purpose. A row without one is what a killed program leaves
        // behind, and readers show its result as unknown.
        history.End({{ids[0], End("time-out", 0, 111, 12.5, "2026-12-15T10:00:12.500Z")},
                     {ids[1], End("invalid-ack", 3, std::nullopt, 0.5, "2026-12-15T10:00:00.500Z")},
                     {ids[2], End("ok", 256, std::nullopt, 7.512, "2026-12-15T10:00:07.512Z")}});
    }

    // The child sees Env and not the rest of the test's own environment, so a KELVO_HISTORY,
    // XDG_STATE_HOME or HOME of whoever runs the tests cannot change the outcome.
    TToolRun Run(std::vector<std::string> Args, std::map<std::string, std::string> Env = {})
    {
        return RunTool(Program, Args, Env);
    }
    // Names the fixture's file through the environment, which leaves Args to the options under
    // test.
    TToolRun RunOnFleet(std::vector<std::string> Args) { return Run(Args, {{"KELVO_HISTORY", FPath}}); }

    // The table's cells: columns are two blanks or more apart.
    static std::vector<std::vector<std::string>> Cells(const std::string& Out)
    {
        // A single blank belongs to its cell: "ok      not verified" gives the two cells "ok" and
        // "not verified". An empty cell would melt into the padding around it and shift the later
        // cells left, so this works for tables that print something in every column, such as a
        // dash for an unknown value.
        std::vector<std::vector<std::string>> rows;
        for (const std::string& line : Lines(Out)) {
            std::vector<std::string> row;
            // The token iterator keeps a pointer to its regex, so the regex must be a named object
            // that outlives the loop. Index -1 asks for the text between the matches rather than
            // the matches themselves.
            const std::regex gap(" {2,}");
            for (std::sregex_token_iterator it(line.begin(), line.end(), gap, -1), end; it != end; ++it)
                row.push_back(*it);
            rows.push_back(row);
        }
        return rows;
    }

    TScratchDir FScratch;
    // Empty until SetUp fills it. Some tests also open this path with SQLite directly.
    std::string FPath;
};

using TRow = std::vector<std::string>;

}  // namespace

// Without options the program prints one row for a device, its latest run: six runs give five
// rows, since the old run of .10 yields to the new one. Addresses sort by number, so .9 comes
// before .10; a sort by text would put .10 first, ahead of .2.
TEST_F(HistoryTool, LatestRunOfEveryDeviceInAddressOrder)
{
    const TToolRun run = RunOnFleet({});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    // The ESC byte in the package name must arrive as the four characters \x1B. The device whose
    // run never ended still has its row, with the result unknown.
    EXPECT_THAT(Cells(run.Out),
                ElementsAre(TRow{"DEVICE", "WHEN (UTC)", "PACKAGE", "RESULT", "SIGNED BY"},
                            TRow{"127.0.0.2", "2026-12-15T10:00:00.000Z", "odd\\x1B[2J name.upg", "time-out",
                                 "not verified"},
                            TRow{"127.0.0.9", "2026-12-15T10:00:00.000Z", "kelvo-3.2.upg", "invalid-ack", "not verified"},
                            TRow{"127.0.0.10", "2026-12-15T10:00:00.000Z", "kelvo-3.2.upg", "ok", "D41BA4ECA1EDC672"},
                            TRow{"127.0.0.11", "2026-12-14T09:00:00.000Z", "kelvo-3.1.upg", "ok", "not verified"},
                            TRow{"127.0.0.12", "2026-12-15T10:00:00.000Z", "kelvo-3.2.upg", "unknown", "not verified"}));
    EXPECT_EQ(run.Out.find('\x1b'), std::string::npos) << "an escape reached the terminal";
}

// A terminal gives a CJK character two columns and a combining accent none:
// the columns line up on what the terminal shows, whatever the locale.
TEST_F(HistoryTool, WideCharactersKeepTheColumnsAligned)
{
    const std::string path = FScratch.File("wide.sqlite3");
    {
        // The inner block ends the writer's life before the program opens the file.
        THistory history(path, TAccess::Write, nullptr);
        const std::string sha = ShaOf(NewImage());
        KelvoHistory::TRunStart wide = Start("127.0.0.2", sha), accent = Start("127.0.0.3", sha),
                                plain = Start("127.0.0.4", sha);
        wide.PackageName = "\xe5\x9b\xba\xe4\xbb\xb6-3.2.upg";  // 固件: 10 code points, 12 columns
        accent.PackageName = "cafe\xcc\x81.upg";                     // café, e + U+0301: 9 code points, 8 columns
        plain.PackageName = "kelvo-3.2.upg";                            // 13 columns, the widest
        const auto ids = history.Begin({wide, accent, plain});
        for (const auto id : ids)
            history.End(id, End("ok", 256, std::nullopt, 7.5, "2026-12-15T10:00:07.500Z"));
    }
    // The two locales disagree about which bytes form a character, yet both must give the same
    // output.
    for (const char* locale : {"C", "C.UTF-8"}) {
        const TToolRun run = Run({"--history", path}, {{"LC_ALL", locale}});
        EXPECT_EQ(run.Status, 0) << run.Err;
        // The whole text is compared because Cells would throw away the padding, which is the
        // point here. The package column is 13 wide with two blanks after it, 15 in all: the
        // 12-column name is followed by 3 blanks, the 8-column name by 7 and the 13-column name by
        // 2.
        EXPECT_EQ(run.Out,
                  "DEVICE     WHEN (UTC)                PACKAGE        RESULT  SIGNED BY\n"
                  "127.0.0.2  2026-12-15T10:00:00.000Z  \xe5\x9b\xba\xe4\xbb\xb6-3.2.upg   ok      not verified\n"
                  "127.0.0.3  2026-12-15T10:00:00.000Z  cafe\xcc\x81.upg       ok      not verified\n"
                  "127.0.0.4  2026-12-15T10:00:00.000Z  kelvo-3.2.upg  ok      not verified\n")
            << "LC_ALL=" << locale;
    }
}

// With --device the view changes from one row a device to one row a run, oldest first, and the
// DEVICE column goes. The image appears as the first 12 hex digits of its digest, and the blocks
// as those done over those planned.
TEST_F(HistoryTool, EveryRunOfOneDevice)
{
    const TToolRun run = RunOnFleet({"--device", "127.0.0.10"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_THAT(Cells(run.Out),
                ElementsAre(TRow{"WHEN (UTC)", "PACKAGE", "IMAGE", "RESULT", "SIGNED BY", "BLOCKS", "SECONDS", "BY"},
                            TRow{"2026-12-14T09:00:00.000Z", "kelvo-3.1.upg", ShaOf("old image").substr(0, 12), "ok",
                                 "not verified", "256/256", "7.500", "operator@maint-host"},
                            TRow{"2026-12-15T10:00:00.000Z", "kelvo-3.2.upg", ShaOf(NewImage()).substr(0, 12), "ok",
                                 "D41BA4ECA1EDC672", "256/256", "7.512", "operator@maint-host"}));
    // Also tries the form of the option with an equals sign. Blocks done and seconds come with a
    // run's end, so both are dashes here, while the 256 planned blocks are known from its start.
    const TToolRun open = RunOnFleet({"--device=127.0.0.12"});
    EXPECT_THAT(Cells(open.Out)[1], ElementsAre("2026-12-15T10:00:00.000Z", "kelvo-3.2.upg",
                                                ShaOf(NewImage()).substr(0, 12), "unknown", "not verified",
                                                "-/256", "-", "operator@maint-host"));
    // A query that finds nothing still succeeds: status 0, not even a header on standard output,
    // and the reason on standard error.
    const TToolRun none = RunOnFleet({"--device", "127.0.0.99"});
    EXPECT_EQ(none.Status, 0);
    EXPECT_EQ(none.Out, "");
    EXPECT_EQ(none.Err, "kelvo-history: no run matches\n");
}

TEST_F(HistoryTool, WhichDevicesHaveAnImageByFileOrDigest)
{
    const std::string package = FScratch.Write("kelvo-3.2.upg", Package32());
    const std::string digest = ShaOf(NewImage());
    std::string upper = digest;
    // std::toupper is defined for the values of unsigned char and for EOF, hence the inner cast;
    // the outer one turns its int back into a char.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& asked : {package, digest, upper}) {
        SCOPED_TRACE(asked);
        const TToolRun run = RunOnFleet({"--package", asked});
        EXPECT_EQ(run.Status, 0) << run.Err;
        const auto cells = Cells(run.Out);
        // A header, five devices and a closing summary make seven lines. This must be an ASSERT,
        // since the loop below reads rows 1 to 5 by index and would run past the end of a shorter
        // table.
        ASSERT_EQ(cells.size(), 7u) << run.Out;
        EXPECT_THAT(cells[0], ElementsAre("DEVICE", "HAS IMAGE", "WHEN (UTC)", "PACKAGE", "RESULT", "SIGNED BY"));
        std::vector<std::string> has;
        for (std::size_t i = 1; i < 6; ++i)
            has.push_back(cells[i][0] + " " + cells[i][1]);
        EXPECT_THAT(has, ElementsAre("127.0.0.2 no", "127.0.0.9 no", "127.0.0.10 yes", "127.0.0.11 no",
                                     "127.0.0.12 no"));
        EXPECT_EQ(Lines(run.Out).back(), "1 device has the image " + digest.substr(0, 12) + ", 4 have not.");
    }
    // The old image went well on both .10 and .11, but .10 took the new image afterwards, so
    // has_image is false there and true for .11. The result filter drops the other three devices.
    // JSON has no summary line, which leaves exactly two lines.
    const TToolRun json = RunOnFleet({"--package", ShaOf("old image"), "--json", "--result", "ok"});
    const auto lines = Lines(json.Out);
    ASSERT_EQ(lines.size(), 2u) << json.Out;
    EXPECT_THAT(lines[0], HasSubstr("{\"has_image\":false,\"device\":\"127.0.0.10\","));
    EXPECT_THAT(lines[1], HasSubstr("{\"has_image\":true,\"device\":\"127.0.0.11\","));
}

TEST_F(HistoryTool, FiltersBySinceAndResult)
{
    // A bare date means its midnight, so .11, last loaded the day before, drops out. The limit
    // itself is included: 09:00Z keeps the run that started at 09:00 exactly, while one
    // millisecond past 10:00 leaves nothing. Seconds and the final Z may be left out. Without
    // --device a device comes once even when two of its runs match; with it each matching run
    // counts, so .10 is listed twice for ok.
    struct TCase {
        std::vector<std::string> Args;
        std::vector<std::string> Devices;
    } cases[] = {
        {{"--since", "2026-12-15"}, {"127.0.0.2", "127.0.0.9", "127.0.0.10", "127.0.0.12"}},
        {{"--since", "2026-12-15T10:00:00.001"}, {}},
        {{"--since", "2026-12-14T09:00Z"}, {"127.0.0.2", "127.0.0.9", "127.0.0.10", "127.0.0.11", "127.0.0.12"}},
        {{"--result", "ok"}, {"127.0.0.10", "127.0.0.11"}},
        {{"--result", "unknown"}, {"127.0.0.12"}},
        {{"--result", "time-out"}, {"127.0.0.2"}},
        {{"--result", "interrupted"}, {}},
        {{"--result", "ok", "--since", "2026-12-15"}, {"127.0.0.10"}},
        {{"--device", "127.0.0.10", "--since", "2026-12-15"}, {"127.0.0.10"}},
        {{"--device", "127.0.0.10", "--result", "ok"}, {"127.0.0.10", "127.0.0.10"}},
    };
    for (const TCase& c : cases) {
        std::vector<std::string> args = c.Args;
        // JSON prints one object on a line, so a device can be read from each line without knowing
        // the table's layout. No match means no line, and the empty list then equals the empty
        // expectation.
        args.push_back("--json");
        const TToolRun run = RunOnFleet(args);
        EXPECT_EQ(run.Status, 0) << run.Err;
        std::vector<std::string> devices;
        // The raw string needs the delimiter x because the pattern itself contains a closing
        // bracket followed by a quote, which would end a plain raw string too early.
        const std::regex device(R"x("device":"([0-9.]+)")x");
        for (const std::string& line : Lines(run.Out)) {
            std::smatch match;
            ASSERT_TRUE(std::regex_search(line, match, device)) << line;
            devices.push_back(match[1]);
        }
        EXPECT_EQ(devices, c.Devices) << ::testing::PrintToString(c.Args);
    }
}

// Whole lines are compared, so the names and order of the fields are fixed along with their
// values. A new field, or one moved, has to be entered in both the JSON and the CSV expectation.
TEST_F(HistoryTool, JsonAndCsvCarryEveryField)
{
    const TToolRun json = RunOnFleet({"--json", "--device", "127.0.0.2"});
    EXPECT_EQ(json.Status, 0) << json.Err;
    EXPECT_EQ(json.Out,
              "{\"device\":\"127.0.0.2\",\"started\":\"2026-12-15T10:00:00.000Z\",\"ended\":\"2026-12-15T10:00:12.500Z\","
              "\"result\":\"time-out\",\"package\":\"odd\\u001b[2J name.upg\","
              "\"description\":\"3.2, \\\"f\\u00fcr\\\" Tests\",\"image_sha256\":\"" + ShaOf(NewImage()) +
                  "\",\"image_bytes\":32768,\"planned_blocks\":256,\"blocks\":0,\"errno\":111,\"stray_replies\":0,\"seconds\":12.500,"
                  "\"attempt\":1,\"user\":\"operator\",\"host\":\"maint-host\",\"program\":\"kelvo-upload\","
                  "\"version\":\"1.0.0\",\"invocation\":\"0b9d1c34-5c0e-4f6e-9a63-2f1d7d1b2a11\",\"id\":3,"
                  "\"signing_key\":null,\"stage\":null,\"hint\":null}\n");
    const TToolRun open = RunOnFleet({"--json", "--device", "127.0.0.12"});
    // Zero and null say different things: the run above ended after 0 blocks, while this one has
    // no end and therefore no count at all. Its result is unknown although no end was ever stored.
    EXPECT_THAT(open.Out, HasSubstr("\"ended\":null,\"result\":\"unknown\","));
    EXPECT_THAT(open.Out, HasSubstr("\"blocks\":null,\"errno\":null,\"stray_replies\":null,\"seconds\":null,"));

    // The escape of the file name is written as the table shows it: CSV
    // gets pasted into terminals too.
    const TToolRun csv = RunOnFleet({"--csv", "--device", "127.0.0.2"});
    EXPECT_EQ(csv.Status, 0) << csv.Err;
    // CSV keeps the ü as its UTF-8 bytes, and puts a field with commas or quotes between quotes
    // with the inner ones doubled. It has no null: signing_key, stage and hint are empty, so the
    // row ends in three commas after the id.
    EXPECT_THAT(Lines(csv.Out),
                ElementsAre("device,started,ended,result,package,description,image_sha256,image_bytes,"
                            "planned_blocks,blocks,errno,stray_replies,seconds,attempt,user,host,program,version,invocation,id,"
                            "signing_key,stage,hint",
                            "127.0.0.2,2026-12-15T10:00:00.000Z,2026-12-15T10:00:12.500Z,time-out,odd\\x1B[2J name.upg,"
                            "\"3.2, \"\"f\xc3\xbcr\"\" Tests\"," + ShaOf(NewImage()) +
                                ",32768,256,0,111,0,12.500,1,operator,maint-host,kelvo-upload,1.0.0,"
                                "0b9d1c34-5c0e-4f6e-9a63-2f1d7d1b2a11,3,,,"));
    // The signed run has its key in signing_key, and the two commas after it belong to the empty
    // stage and hint.
    const TToolRun signedCsv = RunOnFleet({"--csv", "--device", "127.0.0.10", "--since", "2026-12-15"});
    EXPECT_TRUE(Lines(signedCsv.Out).back().ends_with(",D41BA4ECA1EDC672,,")) << signedCsv.Out;
    // Unlike the table, CSV prints its header even when no row follows; no run of the fixture
    // ended in error. With --package the header gains has_image as its first column.
    const TToolRun header = RunOnFleet({"--csv", "--package", ShaOf("x"), "--result", "error"});
    EXPECT_EQ(Lines(header.Out).size(), 1u);
    EXPECT_THAT(header.Out, ::testing::StartsWith("has_image,device,started,"));
}

TEST_F(HistoryTool, WhereItLooks)
{
    // --history over KELVO_HISTORY; KELVO_HISTORY over the per-user file.
    const TToolRun given = Run({"--history", FPath, "--json"}, {{"KELVO_HISTORY", "/nonexistent/h.sqlite3"}});
    // Five lines, one for each device, can come only from the fixture's file, as the path in the
    // environment names nothing.
    EXPECT_EQ(Lines(given.Out).size(), 5u) << given.Err;

    // The file alone is linked: first the rows of its write-ahead log into it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(FPath.c_str(), &db), SQLITE_OK);
    // TRUNCATE moves every row of the log into the database file and then empties the log. SQLite
    // looks for a log beside the name it was asked to open, so without this step a reader coming
    // through the new link would find no log there and miss the runs.
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    const std::string state = FScratch.Path() + "/state";
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((state + "/kelvo-loader").c_str(), 0700), 0);
    // A hard link gives the same file a second name at the default place. It works within one file
    // system, which holds here because both names lie under the scratch folder.
    ASSERT_EQ(link(FPath.c_str(), (state + "/kelvo-loader/history.sqlite3").c_str()), 0);
    // XDG_STATE_HOME comes before HOME: the HOME given here does not exist, so the five rows must
    // have been found through the first.
    const TToolRun xdg = Run({"--json"}, {{"XDG_STATE_HOME", state}, {"HOME", "/nonexistent"}});
    EXPECT_EQ(Lines(xdg.Out).size(), 5u) << xdg.Err;
    // With HOME alone the place is .local/state below it. A history that does not exist yet is no
    // error for a view: the status is 0 and a note on standard error tells the path that was
    // tried.
    const TToolRun home = Run({"--json"}, {{"HOME", FScratch.Path() + "/home"}});
    EXPECT_EQ(home.Status, 0);
    EXPECT_EQ(home.Out, "");
    EXPECT_EQ(home.Err, "kelvo-history: no upload history yet at '" + FScratch.Path() +
                            "/home/.local/state/kelvo-loader/history.sqlite3'\n");
    EXPECT_NE(access(FScratch.File("home").c_str(), F_OK), 0) << "a reader made a folder";

    // The value off is a switch and not a file name; the program reports it and still ends with
    // status 0.
    const TToolRun off = Run({}, {{"KELVO_HISTORY", "off"}});
    EXPECT_EQ(off.Status, 0);
    EXPECT_EQ(off.Out, "");
    EXPECT_THAT(off.Err, HasSubstr("turned off"));
}

namespace {

// The files in Folder, sorted.
std::vector<std::string> FilesIn(const std::string& Folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Folder))
        names.push_back(entry.path().filename());
    // A directory iterator returns entries in no fixed order, so they are sorted before an exact
    // comparison. It leaves out the entries for the folder itself and its parent, so an empty
    // folder gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST_F(HistoryTool, ExportWritesOneSelfContainedCopy)
{
    // The fixture's runs are still in the write-ahead log: the file alone
    // holds none of them.
    ASSERT_EQ(access((FPath + "-wal").c_str(), F_OK), 0);
    // Shows what a plain file copy would lose: the copy opens without trouble but has no run in
    // it. The export below therefore has to read through the log to pass.
    const std::string alone = FScratch.File("alone.sqlite3");
    std::filesystem::copy_file(FPath, alone);
    EXPECT_EQ(Lines(Run({"--history", alone, "--json"}).Out).size(), 0u);

    // The copy gets a folder of its own, so that a log, shared-memory or journal file left beside
    // it would show up in the listing.
    const std::string folder = FScratch.File("backup");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string copy = folder + "/copy.sqlite3";
    const TToolRun exported = RunOnFleet({"--export", copy});
    EXPECT_EQ(exported.Status, 0) << exported.Err;
    // The count is of runs and not of devices: five devices, one of them with two runs, make six.
    EXPECT_EQ(exported.Out, "kelvo-history: wrote '" + copy + "': a copy of the upload history '" + FPath +
                                "' (6 runs)\n");
    EXPECT_EQ(exported.Err, "");
    EXPECT_THAT(FilesIn(folder), ElementsAre("copy.sqlite3")) << "a log or a temporary file beside the copy";

    // Every run, every field, from the copy alone; a rollback-journal file.
    EXPECT_EQ(Run({"--history", copy, "--json"}).Out, RunOnFleet({"--json"}).Out);
    // The JSON above holds the latest run of each device, so the older run of .10 is not in it.
    // This view lists both and shows that the older one was copied too.
    EXPECT_EQ(Run({"--history", copy, "--device", "127.0.0.10"}).Out, RunOnFleet({"--device", "127.0.0.10"}).Out);
    sqlite3* db = nullptr;
    // Opened for reading only, so that the check itself cannot alter the copy or its journal mode.
    ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* mode = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
    // The answer "delete" names the rollback journal; a file in write-ahead mode would say "wal"
    // and call for further files beside it when opened. The text belongs to the statement, so it
    // has to be compared before sqlite3_finalize.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "delete");
    sqlite3_finalize(mode);
    sqlite3_close(db);
    // Listed a second time because the copy has now been opened by the program and by SQLite, and
    // neither may leave a file behind.
    EXPECT_THAT(FilesIn(folder), ElementsAre("copy.sqlite3"));
}

// Each refusal ends with status 1, prints nothing on standard output and gives one exact line on
// standard error. A missing history and one turned off are failures here, although the views take
// both with status 0: an export with nothing to copy has not done what was asked.
TEST_F(HistoryTool, ExportNeverReplacesAFileAndNeedsAHistory)
{
    const std::string kept = FScratch.Write("kept.sqlite3", "a file of the user's");
    const std::string emptyFolder = FScratch.File("empty");
    ASSERT_EQ(mkdir(emptyFolder.c_str(), 0700), 0);
    struct TCase {
        std::vector<std::string> Args;
        std::map<std::string, std::string> Env;
        std::string Says;
    } cases[] = {
        {{"--export", kept}, {{"KELVO_HISTORY", FPath}}, "'" + kept + "' already exists; give the copy a new name"},
        {{"--export", emptyFolder + "/no/such/folder.sqlite3"}, {{"KELVO_HISTORY", FPath}},
         "cannot write '" + emptyFolder + "/no/such/folder.sqlite3': No such file or directory"},
        {{"--export", emptyFolder + "/c.sqlite3", "--history", FScratch.File("none.sqlite3")}, {},
         "no upload history yet at '" + FScratch.File("none.sqlite3") + "': nothing to export"},
        {{"--export", emptyFolder + "/c.sqlite3"}, {{"KELVO_HISTORY", "off"}},
         "the upload history is turned off (KELVO_HISTORY=off): nothing to export"},
    };
    for (const TCase& c : cases) {
        const TToolRun run = Run(c.Args, c.Env);
        EXPECT_EQ(run.Status, 1) << ::testing::PrintToString(c.Args);
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err, "kelvo-history: " + c.Says + "\n");
    }
    // Looked at after all four cases: the existing file still has its own bytes, and the failed
    // exports left neither a partial copy nor the missing folders behind.
    EXPECT_EQ(ReadAll(kept), "a file of the user's");
    EXPECT_THAT(FilesIn(emptyFolder), ElementsAre());
    EXPECT_EQ(access(FScratch.File("none.sqlite3").c_str(), F_OK), -1) << "an export made a history";
}

TEST_F(HistoryTool, AHistoryItCannotReadFails)
{
    // The text is longer than an SQLite header but does not begin with the mark of one. SQLite
    // opens a file without reading it, so the error comes with the first query. Unlike a missing
    // history, this one ends with status 1.
    const std::string text = FScratch.Write("notes.sqlite3", std::string(8192, 'n'));
    const TToolRun run = Run({"--history", text});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "kelvo-history: the upload history '" + text + "' is not an SQLite database\n");
}

// A path that names no regular file is refused at once: a FIFO would wait
// for a writer for ever.
TEST_F(HistoryTool, AHistoryThatIsNoRegularFileIsRefused)
{
    const std::string fifo = FScratch.File("history.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& place : {fifo, FScratch.Path()}) {
        // If the program hung on the FIFO, timeout would end it after 30 seconds and exit with
        // 124, so the status check would fail instead of the test never returning. When the
        // program ends by itself, timeout passes on its status, here the expected 1.
        const TToolRun run = RunTool("/usr/bin/timeout", {"30", Program, "--history", place}, {});
        EXPECT_EQ(run.Status, 1) << place;
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err, "kelvo-history: the upload history '" + place + "' is not a regular file (" +
                               (place == fifo ? "a FIFO" : "a folder") + ")\n");
    }
}

// An index that no longer matches its table reads without an error: the
// integrity check finds it, and one warning says so beside the rows.
TEST_F(HistoryTool, ADamagedHistoryIsShownWithOneWarning)
{
    // Reading the untouched file gives no warning, so the one seen later must come from the change
    // made below.
    const TToolRun clean = RunOnFleet({"--json"});
    EXPECT_EQ(clean.Err, "");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(FPath.c_str(), &db), SQLITE_OK);
    // This replaces the stored definition of the index and leaves its entries as they were. A
    // program that opens the file afterwards takes the index to be over attempt and id, while its
    // entries were built for the earlier definition, so index and table no longer agree.
    EXPECT_EQ(sqlite3_exec(db,
                           "PRAGMA writable_schema=ON;"
                           "UPDATE sqlite_master SET sql='CREATE INDEX runs_by_device ON runs (attempt, id)'"
                           " WHERE name='runs_by_device';"
                           "PRAGMA writable_schema=OFF;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    const TToolRun run = RunOnFleet({"--json"});
    // Damage of this kind does not stop the view: the status stays 0, and standard error holds a
    // single line, however many entries are wrong.
    EXPECT_EQ(run.Status, 0) << run.Err;
    const std::vector<std::string> err = Lines(run.Err);
    ASSERT_EQ(err.size(), 1u) << run.Err;
    EXPECT_THAT(err[0], ::testing::StartsWith("kelvo-history: warning: the upload history '" + FPath + "' is damaged ("));
    EXPECT_THAT(err[0], HasSubstr("restore it from a backup"));
}

// The whole history as a dashboard reads it: each device's latest run and
// when, its package, its last success, and counters of the runs that ended.
TEST_F(HistoryTool, MetricsForADashboard)
{
    const TToolRun run = RunOnFleet({"--metrics"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(PromMetrics::PromtoolFindings(run.Out), "");
    const std::map<std::string, std::string> samples = PromMetrics::Samples(run.Out);
    // A series that is absent gives "(none)", which no sample has as its value. That lets the
    // checks below demand absence as well as a number, and a failed one prints what was found
    // instead of throwing.
    auto at = [&](const std::string& Series) {
        const auto found = samples.find(Series);
        return found == samples.end() ? std::string("(none)") : found->second;
    };
    // One result of each device's latest run is 1, the others 0: the
    // killed run is unknown, never ok.
    const std::map<std::string, std::string> latest = {
        {"127.0.0.2", "time-out"}, {"127.0.0.9", "invalid-ack"}, {"127.0.0.10", "ok"},
        {"127.0.0.11", "ok"},      {"127.0.0.12", "unknown"},
    };
    // The series at 0 are required too, not just the one at 1: for .2 the time-out series is 1,
    // and its ok series must be there with 0.
    for (const auto& [device, result] : latest)
        for (const std::string& name : KelvoHistory::ResultNames()) {
            SCOPED_TRACE(device + " " + name);
            EXPECT_EQ(at("kelvo_device_last_result{device=\"" + device + "\",result=\"" + name + "\"}"),
                      name == result ? "1" : "0");
        }
    // The older ok run of 127.0.0.10 is counted, the unended run is not.
    EXPECT_EQ(at("kelvo_device_runs_total{device=\"127.0.0.10\",result=\"ok\"}"), "2");
    EXPECT_EQ(at("kelvo_device_runs_total{device=\"127.0.0.9\",result=\"invalid-ack\"}"), "1");
    // A device without an ended run still has its counters, all at 0. There is none for unknown,
    // because that is what a missing end is called and not a result that a run can end with.
    for (const char* name : {"ok", "invalid-ack", "time-out", "error", "interrupted"})
        EXPECT_EQ(at("kelvo_device_runs_total{device=\"127.0.0.12\",result=\"" + std::string(name) + "\"}"), "0") << name;
    EXPECT_EQ(at("kelvo_device_runs_total{device=\"127.0.0.12\",result=\"unknown\"}"), "(none)");
    // Times in seconds since 1970: an end, a beginning when there is none;
    // the last success of a device that failed since, and none for one
    // that never succeeded.
    EXPECT_EQ(at("kelvo_device_last_run_timestamp_seconds{device=\"127.0.0.2\"}"), "1797328812.500");
    // The later runs began at 1797328800. The one of .2 ended 12.5 seconds afterwards, which gives
    // the 812.500 above; .12 has no end and keeps the beginning itself. The success of .11 started
    // a day and an hour earlier, 90000 seconds, and took 7.5: 1797238807.500.
    EXPECT_EQ(at("kelvo_device_last_run_timestamp_seconds{device=\"127.0.0.12\"}"), "1797328800.000");
    EXPECT_EQ(at("kelvo_device_last_success_timestamp_seconds{device=\"127.0.0.10\"}"), "1797328807.512");
    EXPECT_EQ(at("kelvo_device_last_success_timestamp_seconds{device=\"127.0.0.11\"}"), "1797238807.500");
    EXPECT_EQ(at("kelvo_device_last_success_timestamp_seconds{device=\"127.0.0.9\"}"), "(none)");
    // The latest run's package; quotes and backslashes escaped, the key
    // named where it was verified.
    EXPECT_EQ(at("kelvo_device_last_upload_info{device=\"127.0.0.10\",package=\"kelvo-3.2.upg\",image_sha256=\"" +
                 ShaOf(NewImage()) + "\",signing_key=\"D41BA4ECA1EDC672\",description=\"Kelvo v3 firmware 3.2\"}"),
              "1");
    // The text format escapes backslashes, quotes and line breaks in a label, so the ESC byte
    // stays raw here, unlike in the table. An unverified upload has an empty signing_key label
    // rather than none.
    EXPECT_EQ(at("kelvo_device_last_upload_info{device=\"127.0.0.2\",package=\"odd\x1b[2J name.upg\",image_sha256=\"" +
                 ShaOf(NewImage()) + "\",signing_key=\"\",description=\"3.2, \\\"f\xc3\xbcr\\\" Tests\"}"),
              "1");
    // Devices in address order.
    std::vector<std::string> order;
    // The samples map is sorted by text and has lost the printed order, so the raw lines are
    // searched. This family has one line for each device, which makes the order plain to read.
    for (const std::string& line : Lines(run.Out))
        if (line.starts_with("kelvo_device_stray_replies_total{"))
            order.push_back(line);
    EXPECT_THAT(order, ElementsAre(HasSubstr("127.0.0.2\""), HasSubstr("127.0.0.9\""), HasSubstr("127.0.0.10\""),
                                   HasSubstr("127.0.0.11\""), HasSubstr("127.0.0.12\"")));

    // No history yet: every family without a sample, still a valid text.
    const TToolRun none = Run({"--metrics", "--history", FScratch.File("none.sqlite3")});
    EXPECT_EQ(none.Status, 0);
    EXPECT_EQ(PromMetrics::Samples(none.Out).size(), 0u);
    EXPECT_THAT(none.Out, HasSubstr("# TYPE kelvo_device_runs_total counter\n"));
    EXPECT_EQ(PromMetrics::PromtoolFindings(none.Out), "");
}

// The query kelvo-history(1) gives for the devices whose last upload failed
// finds them in the metrics of the history, and no other: not the device
// whose run never ended, nor those whose latest run was ok.
TEST_F(HistoryTool, TheManPagesQueryFindsTheDevicesWhoseLastUploadFailed)
{
    const std::string page = ReadAll(KELVO_HISTORY_MAN_PAGE);
    const std::string start = "kelvo_device_last_result{result=~";
    const std::size_t at = page.find(start);
    // Must stop the test: substr throws when its start lies past the end of the text. The query is
    // then taken up to the end of its line, so the page has to keep it on one line.
    ASSERT_NE(at, std::string::npos) << "kelvo-history(1) shows no query";
    std::string query = page.substr(at, page.find('\n', at) - at);
    // Each round removes the backslash and leaves the dash, so time\-out becomes time-out. The
    // search starts over until no such pair is left.
    for (std::size_t dash; (dash = query.find("\\-")) != std::string::npos;)
        query.erase(dash, 1);  // roff's \- is a plain -

    const TToolRun run = RunOnFleet({"--metrics"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    std::map<std::string, std::string> results;
    for (const auto& [series, value] : PromMetrics::Samples(run.Out))
        if (series.starts_with("kelvo_device_last_result{"))
            results[series] = value;
    // The label alone cannot decide, as every device has series for the failed results too: .10
    // has a time-out series with the value 0. The query must also look at the value to return just
    // these two.
    EXPECT_EQ(PromMetrics::PromtoolQueryFindings(
                  results, query,
                  {"kelvo_device_last_result{device=\"127.0.0.2\",result=\"time-out\"}",
                   "kelvo_device_last_result{device=\"127.0.0.9\",result=\"invalid-ack\"}"}),
              "");
}

// A package's file name is the file system's bytes; a label value is UTF-8.
TEST(Metrics, LabelsAreAlwaysUtf8)
{
    KelvoHistory::TDeviceMetrics device;
    device.Last.Device = "127.0.0.2";
    device.Last.Started = "2026-12-15T10:00:00.000Z";
    // The bytes ff and fe never occur in UTF-8. Each is replaced on its own by U+FFFD, written ef
    // bf bd, so two bad bytes give two replacement characters.
    device.Last.PackageName = "bad\xff\xfe.upg";
    // A raw line break would cut the sample in two, so it has to come out as a backslash and an n,
    // and the backslash itself doubled.
    device.Last.Description = "line\none \\ two";
    const std::string text = KelvoHistory::MetricsText({device});
    EXPECT_THAT(text, HasSubstr("package=\"bad\xef\xbf\xbd\xef\xbf\xbd.upg\",image_sha256=\"\",signing_key=\"\","
                                "description=\"line\\none \\\\ two\"} 1\n"));
    EXPECT_EQ(PromMetrics::PromtoolFindings(text), "");
}

TEST_F(HistoryTool, UsageErrors)
{
    // Status 2 and the pointer to --help mark a command line that is refused, where status 1 is
    // for a history that cannot be used. An unreadable package counts as the former. A leading
    // zero makes an address invalid, and /proc/version is refused because its reported size of 0
    // does not fit the bytes it yields. The history is the fixture's good one throughout, so each
    // refusal comes from the arguments.
    struct TCase {
        std::vector<std::string> Args;
        const char* Says;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--json=yes"}, "option --json takes no value"},
        {{"127.0.0.2"}, "unexpected argument '127.0.0.2'"},
        {{"--device", "127.0.0.01"}, "--device takes a dotted IPv4 address"},
        {{"--device", "host.example"}, "--device takes a dotted IPv4 address"},
        {{"--device"}, "option --device needs a value"},
        {{"--since", "yesterday"}, "--since takes a UTC date"},
        {{"--result", "failed"}, "--result takes one of ok, invalid-ack, time-out, error, interrupted, unknown"},
        {{"--json", "--csv"}, "--json and --csv are two different outputs"},
        {{"--device", "127.0.0.2", "--package", "x.upg"}, "--device and --package are two different views"},
        {{"--result", "ok", "--result", "error"}, "option --result given twice"},
        {{"--package", "missing.upg"}, "cannot read the package 'missing.upg': No such file or directory"},
        {{"--package", "/"}, "'/' is not a regular file"},
        {{"--package", "/proc/version"}, "cannot read the package '/proc/version': its size is 0 bytes, but it reads as"},
        {{"--history", ""}, "--history takes a file name"},
        {{"--export", ""}, "--export takes the name of a new file"},
        {{"--export", "copy.sqlite3", "--json"}, "--export copies the whole history and shows nothing"},
        {{"--export", "copy.sqlite3", "--device", "127.0.0.2"}, "give it without --device"},
        {{"--metrics", "--json"}, "--metrics shows every device's latest run and counts: give it without --json"},
        {{"--metrics", "--device", "127.0.0.2"}, "give it without --device"},
        {{"--export", "copy.sqlite3", "--metrics"}, "give it without --metrics"},
    };
    for (const TCase& c : cases) {
        const TToolRun run = RunOnFleet(c.Args);
        EXPECT_EQ(run.Status, 2) << ::testing::PrintToString(c.Args);
        EXPECT_EQ(run.Out, "");
        // Says holds just the telling part of the message, so the longer explanations around it
        // may change without breaking a case.
        EXPECT_THAT(run.Err, HasSubstr(c.Says));
        EXPECT_THAT(run.Err, ::testing::EndsWith("Try 'kelvo-history --help'.\n"));
    }
    // Help and version are answers and not errors: status 0, with the text on standard output.
    const TToolRun help = RunOnFleet({"--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_THAT(help.Out, ::testing::StartsWith("Usage: kelvo-history [OPTION]...\n"));
    const TToolRun version = RunOnFleet({"--version"});
    EXPECT_EQ(version.Status, 0);
    EXPECT_THAT(version.Out, ::testing::StartsWith(std::string("kelvo-history ") + KELVO_VERSION + "\nCopyright "));
}
