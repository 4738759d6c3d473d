// SPDX-License-Identifier: GPL-3.0-or-later
// Where the history lives, and the times, names and ids its rows hold.
#include "history/HistoryPlace.h"
#include "history/RunFacts.h"
#include "tests/support/ScratchDir.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sys/stat.h>

using namespace KelvoHistory;

// Checks how three environment values become a history path, how the folders above that path are
// made, and how times, names and ids are formed and parsed. The path and time tests run over
// tables and print the row's input when it fails. The environment values go in as plain arguments,
// so no variable of the process is touched, and the folder test works inside a scratch folder.
TEST(HistoryPlace, FromTheEnvironment)
{
    // A null pointer stands for an unset variable and an empty string for one set to nothing; both
    // fall through to the next source. A Kelvo value is taken as it stands, even a relative path,
    // except for the exact word off. That is why ./off still names a file.
    struct TCase {
        const char* Kelvo;
        const char* Xdg;
        const char* Home;
        bool Off;
        const char* Path;
        bool Default;
    } cases[] = {
        {nullptr, "/state", "/home/op", false, "/state/kelvo-loader/history.sqlite3", true},
        {nullptr, nullptr, "/home/op", false, "/home/op/.local/state/kelvo-loader/history.sqlite3", true},
        {nullptr, "", "/home/op/", false, "/home/op/.local/state/kelvo-loader/history.sqlite3", true},
        // A relative XDG_STATE_HOME is ignored, as the base directory rules say.
        {nullptr, "state", "/home/op", false, "/home/op/.local/state/kelvo-loader/history.sqlite3", true},
        {"", "/state", "/home/op", false, "/state/kelvo-loader/history.sqlite3", true},
        {"/tmp/fleet.sqlite3", "/state", "/home/op", false, "/tmp/fleet.sqlite3", false},
        {"site/h.sqlite3", nullptr, nullptr, false, "site/h.sqlite3", false},
        {"off", "/state", "/home/op", true, "", false},
        {"./off", "/state", "/home/op", false, "./off", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Kelvo ? c.Kelvo : "(unset)") + " " + (c.Xdg ? c.Xdg : "(unset)"));
        const THistoryPlace place = ResolveHistoryPlace(c.Kelvo, c.Xdg, c.Home);
        EXPECT_EQ(place.Off, c.Off);
        EXPECT_EQ(place.Path, c.Path);
        EXPECT_EQ(place.Default, c.Default);
        EXPECT_EQ(place.Problem, "");
    }
}

TEST(HistoryPlace, MakesTheMissingFoldersForTheUserAlone)
{
    TScratchDir scratch;
    const std::string path = scratch.Path() + "/state/kelvo-loader/history.sqlite3";
    std::string error;
    ASSERT_TRUE(MakeHistoryFolder(path, error)) << error;
    // Both levels were missing, so both are checked: a private last folder under an open parent
    // would not pass. The mask 0777 strips the file type bits from st_mode before the comparison.
    for (const std::string& folder : {scratch.Path() + "/state", scratch.Path() + "/state/kelvo-loader"}) {
        struct stat info {};
        ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    // The folders exist now, and finding them there has to count as success.
    EXPECT_TRUE(MakeHistoryFolder(path, error)) << "again: " << error;

    // A plain file in the place of a folder makes the creation fail for root as well, which a
    // missing permission would not.
    scratch.Write("file", "x");
    EXPECT_FALSE(MakeHistoryFolder(scratch.File("file") + "/kelvo-loader/history.sqlite3", error));
    EXPECT_NE(error.find("cannot make the folder"), std::string::npos) << error;
}

TEST(RunFacts, TimesInUtcWithMilliseconds)
{
    using namespace std::chrono;
    EXPECT_EQ(IsoTime(system_clock::time_point(milliseconds(0))), "1970-01-01T00:00:00.000Z");
    // The value is 20802 whole days plus 51181.123 seconds, and 51181 seconds are 14 h 13 min 1 s.
    EXPECT_EQ(IsoTime(system_clock::time_point(milliseconds(1797343981123))), "2026-12-15T14:13:01.123Z");
    EXPECT_TRUE(std::regex_match(IsoNow(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

    // A date may stand alone or carry minutes, seconds or three-digit milliseconds, and comes back
    // padded to the full form. 2024-02-29 passes while 2026-02-29 is refused, because 2026 is no
    // leap year. Hour 24, an hour without minutes and a single fraction digit are refused too.
    struct TCase {
        const char* Text;
        const char* Normal;  // nullptr: refused
    } cases[] = {
        {"2026-12-15", "2026-12-15T00:00:00.000Z"},
        {"2026-12-15T14:30", "2026-12-15T14:30:00.000Z"},
        {"2026-12-15 14:30:05", "2026-12-15T14:30:05.000Z"},
        {"2026-12-15T14:30:05.250Z", "2026-12-15T14:30:05.250Z"},
        {"2024-02-29", "2024-02-29T00:00:00.000Z"},
        {"2026-02-29", nullptr},
        {"2026-13-01", nullptr},
        {"2026-12-32", nullptr},
        {"2026-12-15T24:00", nullptr},
        {"2026-12-15T14", nullptr},
        {"2026-12-15T14:30:05.2", nullptr},
        {"15.12.2026", nullptr},
        {"2026-1-5", nullptr},
        {"", nullptr},
        {"yesterday", nullptr},
        {"2026-12-15x", nullptr},
    };
    for (const TCase& c : cases) {
        const std::optional<std::string> normal = ParseIsoTime(c.Text);
        // The null case needs its own branch, since a std::string cannot be built from a null
        // pointer.
        if (c.Normal == nullptr)
            EXPECT_EQ(normal, std::nullopt) << c.Text;
        else
            EXPECT_EQ(normal, std::string(c.Normal)) << c.Text;
    }
}

TEST(RunFacts, NamesAndInvocationIds)
{
    EXPECT_FALSE(UserName().empty());
    EXPECT_FALSE(HostName().empty());
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        const std::string id = NewInvocationId();
        // The fixed 4 and the digit from 8, 9, a or b are the version and variant marks of a
        // random UUID.
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
        ids.insert(id);
    }
    // The set drops duplicates, so 100 entries mean that no id came twice.
    EXPECT_EQ(ids.size(), 100u);
}
