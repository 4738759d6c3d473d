// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/History.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <iterator>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using KelvoUpload::EndingName;
using KelvoUpload::RecordedEndings;
using KelvoUpload::TRunEnding;

namespace KelvoHistory {

namespace {

// Each step takes the schema from its index to the next version; a file of
// version N gets the steps N, N + 1, ... in one transaction.
constexpr const char* Migrations[] = {
    // 0 -> 1: the runs.
    "CREATE TABLE runs ("
    "  id INTEGER PRIMARY KEY,"
    "  invocation TEXT NOT NULL,"
    "  started TEXT NOT NULL,"
    "  ended TEXT,"
    "  program TEXT NOT NULL,"
    "  version TEXT NOT NULL,"
    "  user TEXT NOT NULL,"
    "  host TEXT NOT NULL,"
    "  device TEXT NOT NULL,"
    "  attempt INTEGER NOT NULL,"
    "  package_name TEXT NOT NULL,"
    "  package_description TEXT NOT NULL,"
    "  image_sha256 TEXT NOT NULL,"
    "  image_bytes INTEGER NOT NULL,"
    "  planned_blocks INTEGER NOT NULL,"
    "  blocks_answered INTEGER,"
    "  result TEXT,"
    "  errno INTEGER,"
    "  seconds REAL"
    ");"
    "CREATE INDEX runs_by_device ON runs (device, id);"
    "CREATE INDEX runs_by_image ON runs (image_sha256);",
    // 1 -> 2: more of what a run saw, one column each (rows of version 1
    // keep NULL there: not known): the key that signed the package (NULL:
    // not verified), and the stray replies dropped before blocks were sent.
    "ALTER TABLE runs ADD COLUMN signing_key TEXT;"
    "ALTER TABLE runs ADD COLUMN stray_replies INTEGER;",
    // 2 -> 3: where a failed run ended and what to try (NULL in older rows).
    "ALTER TABLE runs ADD COLUMN stage TEXT;"
    "ALTER TABLE runs ADD COLUMN hint TEXT;",
};
static_assert(std::size(Migrations) == SchemaVersion);

// The columns a row is read from; a file of an older version, read as it is,
// lacks the later ones, read as NULL.
std::string Columns(int TableVersion)
{
    return std::string("SELECT id, invocation, started, ended, program, version, user, host, device, attempt,"
                       " package_name, package_description, image_sha256, image_bytes, planned_blocks,"
                       " blocks_answered, result, errno, seconds, ") +
           (TableVersion >= 2 ? "signing_key, stray_replies, " : "NULL, NULL, ") +
           (TableVersion >= 3 ? "stage, hint" : "NULL, NULL") + " FROM runs ";
}

TRunRecord ReadRecord(const TStatement& Row)
{
    TRunRecord record;
    record.Id = Row.Integer(0);
    record.Invocation = Row.Text(1);
    record.Started = Row.Text(2);
    record.Ended = Row.OptionalText(3);
    record.Program = Row.Text(4);
    record.Version = Row.Text(5);
    record.User = Row.Text(6);
    record.Host = Row.Text(7);
    record.Device = Row.Text(8);
    record.Attempt = static_cast<int>(Row.Integer(9));
    record.PackageName = Row.Text(10);
    record.Description = Row.Text(11);
    record.ImageSha256 = Row.Text(12);
    record.ImageBytes = Row.Integer(13);
    record.PlannedBlocks = static_cast<int>(Row.Integer(14));
    if (const auto blocks = Row.OptionalInteger(15))
        record.BlocksAnswered = static_cast<int>(*blocks);
    // A row without an end is a run whose program stopped (or one still
    // going on elsewhere): never ok.
    const std::optional<std::string> result = Row.OptionalText(16);
    record.ResultName = record.Ended && result ? *result : UnknownResult;
    if (const auto number = Row.OptionalInteger(17))
        record.Errno = static_cast<int>(*number);
    record.Seconds = Row.OptionalReal(18);
    record.SigningKey = Row.OptionalText(19);
    if (const auto stray = Row.OptionalInteger(20))
        record.StrayReplies = static_cast<int>(*stray);
    record.Stage = Row.OptionalText(21);
    record.Hint = Row.OptionalText(22);
    return record;
}

std::string Quoted(const std::string& Path) { return "'" + Path + "'"; }

// The schema version of the file. On a read-only file system the shared
// index of a WAL file cannot be made; nothing can write there, so the file
// is read as unchanging.
int ReadVersion(TSqlite& Db, const std::string& Path, bool& ReadOnly)
{
    try {
        return static_cast<int>(Db.Integer("PRAGMA user_version"));
    } catch (const ESqlite& error) {
        if (error.PrimaryCode() != SQLITE_CANTOPEN || !(ReadOnly || Db.OpenedReadOnly()))
            throw;
        Db.OpenImmutable(Path.starts_with("/") ? Path : "./" + Path);
        ReadOnly = true;
        return static_cast<int>(Db.Integer("PRAGMA user_version"));
    }
}

}  // namespace

THistory::THistory(const std::string& Path, TAccess Access, TWarn Warn, std::chrono::milliseconds BusyTimeout)
    : FPath(Path), FBusyTimeout(BusyTimeout), FAccess(Access), FWarn(std::move(Warn))
{
    struct stat info {};
    if (stat(FPath.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        FNotRegular = true;
        const std::string what = "the upload history " + Quoted(FPath) + " is not a regular file (" +
                                 (S_ISDIR(info.st_mode) ? "a folder" : S_ISFIFO(info.st_mode) ? "a FIFO" : "a device or socket") +
                                 ")";
        // A reader refuses it; a writer never throws and says so once.
        if (Access == TAccess::Read)
            FError = what;
        else
            this->Warn(what + "; runs are not recorded");  // the member: the argument is moved from
        return;
    }
    if (Access == TAccess::Write)
        OpenForWriting();
    else
        OpenForReading();
}

void THistory::Warn(const std::string& Message)
{
    if (FWarned)
        return;
    FWarned = true;
    if (FWarn)
        FWarn(Message);
}

void THistory::StopWriting(const std::string& What, const ESqlite& Error)
{
    FWritable = false;
    Warn(What + " the upload history " + Quoted(FPath) + ": " + Error.what() +
         "; runs from here on are not recorded");
}

void THistory::RemoveIfMadeEmpty()
{
    // Only a file this object made and that is still empty: another program
    // setting up the same new file at the same time keeps what it wrote.
    struct stat info {};
    if (FExisted || stat(FPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0)
        return;
    FDb.Close();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        unlink((FPath + suffix).c_str());
}

void THistory::OpenForWriting()
{
    bool readOnly = false;
    // Made here, alone (O_EXCL): only then may a failed set-up remove it.
    const int made = open(FPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    FExisted = made < 0;
    if (made >= 0)
        close(made);
    try {
        try {
            FDb.Open(FPath, false, true);
        } catch (const ESqlite& error) {
            // A file on a read-only file system cannot be opened for
            // writing at all; it can still be read.
            if (error.PrimaryCode() != SQLITE_CANTOPEN)
                throw;
            try {
                FDb.Open(FPath, true, false);
            } catch (const ESqlite&) {
                throw error;
            }
            readOnly = true;
        }
        sqlite3_busy_timeout(FDb.Handle(), static_cast<int>(FBusyTimeout.count()));
        FFoundVersion = ReadVersion(FDb, FPath, readOnly);
    } catch (const ESqlite& error) {
        FDb.Close();
        if (error.PrimaryCode() == SQLITE_NOTADB)
            Warn("the upload history " + Quoted(FPath) +
                 " is not an SQLite database: runs are not recorded (move the file away, or point "
                 "KELVO_HISTORY elsewhere)");
        else
            Warn("cannot open the upload history " + Quoted(FPath) + ": " + error.what() +
                 "; runs are not recorded");
        const bool busy = error.PrimaryCode() == SQLITE_BUSY || error.PrimaryCode() == SQLITE_LOCKED;
        if (!busy)
            RemoveIfMadeEmpty();
        return;
    }
    FReadable = FFoundVersion > 0;
    FHasRuns = FFoundVersion > 0;
    FTableVersion = FFoundVersion;
    if (FFoundVersion > SchemaVersion) {
        WarnNewer(FFoundVersion, "it is read but not written");
        return;
    }
    if (readOnly || FDb.OpenedReadOnly()) {
        Warn("the upload history " + Quoted(FPath) + " is read-only: runs are not recorded");
        return;
    }
    // Setting the file up races with other programs doing the same: the
    // switch to WAL takes the file alone and does not wait on its own, so a
    // busy file is tried again until the busy time-out has passed.
    auto giveUp = std::chrono::steady_clock::now() + FBusyTimeout;
    bool migrated = FFoundVersion >= SchemaVersion;
    for (;;) {
        try {
            if (!migrated) {
                Migrate();
                migrated = true;
                // The switch below gets its own busy time: the migration may
                // have waited most of it for another program's.
                giveUp = std::chrono::steady_clock::now() + FBusyTimeout;
            }
            if (FWarned)
                return;
            // WAL: readers and one writer at a time never wait for each other.
            FDb.Execute("PRAGMA journal_mode=WAL");
            FDb.Execute("PRAGMA synchronous=NORMAL");
            break;
        } catch (const ESqlite& error) {
            const bool busy = error.PrimaryCode() == SQLITE_BUSY || error.PrimaryCode() == SQLITE_LOCKED;
            if (!busy || std::chrono::steady_clock::now() >= giveUp) {
                StopWriting("cannot set up", error);
                // Busy: another program is setting the same file up.
                if (!busy)
                    RemoveIfMadeEmpty();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    FReadable = true;
    FHasRuns = true;
    FWritable = true;
    FTableVersion = SchemaVersion;
}

void THistory::Migrate()
{
    FDb.Execute("BEGIN IMMEDIATE");
    try {
        // Another program may have set the file up meanwhile.
        const int found = static_cast<int>(FDb.Integer("PRAGMA user_version"));
        if (found == 0 && FDb.Integer("SELECT count(*) FROM sqlite_master") > 0) {
            FDb.Execute("ROLLBACK");
            Warn("the file " + Quoted(FPath) + " is an SQLite database with other data, not an upload history: "
                 "runs are not recorded");
            return;
        }
        if (found > SchemaVersion) {
            FDb.Execute("ROLLBACK");
            FFoundVersion = found;
            FTableVersion = found;
            FReadable = true;
            FHasRuns = true;
            WarnNewer(found, "it is read but not written");
            return;
        }
        for (int version = found; version < SchemaVersion; ++version)
            FDb.Execute(Migrations[version]);
        // A constant of this program, not outside input: a pragma takes no parameter.
        FDb.Execute(("PRAGMA user_version=" + std::to_string(SchemaVersion)).c_str());
        FDb.Execute("COMMIT");
    } catch (const ESqlite&) {
        sqlite3_exec(FDb.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void THistory::OpenForReading()
{
    struct stat info {};
    if (stat(FPath.c_str(), &info) != 0 && errno == ENOENT) {
        FReadable = true;  // no history yet: nothing to show
        return;
    }
    try {
        FDb.Open(FPath, true, false);
        sqlite3_busy_timeout(FDb.Handle(), static_cast<int>(FBusyTimeout.count()));
        bool readOnly = true;
        FFoundVersion = ReadVersion(FDb, FPath, readOnly);
        // The version and the tables from one snapshot: a writer may be
        // setting the file up meanwhile.
        TStatement both(FDb, "SELECT (SELECT user_version FROM pragma_user_version),"
                             " (SELECT count(*) FROM sqlite_master)");
        if (!both.Step())
            throw ESqlite("no value", SQLITE_ERROR);
        FFoundVersion = static_cast<int>(both.Integer(0));
        if (FFoundVersion == 0 && both.Integer(1) > 0) {
            FError = "the file " + Quoted(FPath) + " is an SQLite database with other data, not an upload history";
            FDb.Close();
            return;
        }
    } catch (const ESqlite& error) {
        FDb.Close();
        FError = error.PrimaryCode() == SQLITE_NOTADB
                     ? "the upload history " + Quoted(FPath) + " is not an SQLite database"
                     : "cannot read the upload history " + Quoted(FPath) + ": " + error.what();
        return;
    }
    if (FFoundVersion > SchemaVersion)
        WarnNewer(FFoundVersion, "showing what this version knows");
    FReadable = true;
    FTableVersion = FFoundVersion;
    FHasRuns = FFoundVersion > 0;
}

std::vector<std::optional<std::int64_t>> THistory::Begin(const std::vector<TRunStart>& Runs)
{
    std::vector<std::optional<std::int64_t>> ids(Runs.size());
    if (!FWritable || Runs.empty())
        return ids;
    try {
        // A begun row must survive a power loss: a device whose run left no
        // trace could later be taken for one that has its image.
        FDb.Execute("PRAGMA synchronous=FULL");
        FDb.Execute("BEGIN IMMEDIATE");
        TStatement insert(FDb,
                          "INSERT INTO runs (invocation, started, program, version, user, host, device, attempt,"
                          " package_name, package_description, image_sha256, image_bytes, planned_blocks,"
                          " signing_key)"
                          " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (std::size_t i = 0; i < Runs.size(); ++i) {
            const TRunStart& run = Runs[i];
            insert.Bind(1, run.Invocation)
                .Bind(2, run.Started)
                .Bind(3, run.Program)
                .Bind(4, run.Version)
                .Bind(5, run.User)
                .Bind(6, run.Host)
                .Bind(7, run.Device)
                .Bind(8, std::int64_t{run.Attempt})
                .Bind(9, run.PackageName)
                .Bind(10, run.Description)
                .Bind(11, run.ImageSha256)
                .Bind(12, run.ImageBytes)
                .Bind(13, std::int64_t{run.PlannedBlocks})
                .Bind(14, run.SigningKey);
            insert.Step();
            insert.Reset();
            ids[i] = FDb.LastInsertId();
        }
        FDb.Execute("COMMIT");
        FDb.Execute("PRAGMA synchronous=NORMAL");
    } catch (const ESqlite& error) {
        sqlite3_exec(FDb.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        StopWriting("cannot write", error);
        return std::vector<std::optional<std::int64_t>>(Runs.size());
    }
    return ids;
}

std::optional<std::int64_t> THistory::Begin(const TRunStart& Run) { return Begin(std::vector{Run}).front(); }

void THistory::End(const std::vector<std::pair<std::optional<std::int64_t>, TRunEnd>>& Runs)
{
    if (!FWritable)
        return;
    bool any = false;
    for (const auto& run : Runs)
        any = any || run.first.has_value();
    if (!any)
        return;
    try {
        FDb.Execute("BEGIN IMMEDIATE");
        TStatement update(FDb,
                          "UPDATE runs SET ended = ?, blocks_answered = ?, result = ?, errno = ?, seconds = ?,"
                          " stray_replies = ?, stage = ?, hint = ? WHERE id = ? AND ended IS NULL");
        for (const auto& [id, run] : Runs) {
            if (!id)
                continue;
            update.Bind(1, run.Ended)
                .Bind(2, std::int64_t{run.BlocksAnswered})
                .Bind(3, run.ResultName)
                .Bind(4, run.Errno ? std::optional<std::int64_t>(*run.Errno) : std::nullopt)
                .Bind(5, run.Seconds)
                .Bind(6, std::int64_t{run.StrayReplies})
                .Bind(7, run.Stage.empty() ? std::nullopt : std::optional<std::string>(run.Stage))
                .Bind(8, run.Hint.empty() ? std::nullopt : std::optional<std::string>(run.Hint))
                .Bind(9, *id);
            update.Step();
            update.Reset();
        }
        FDb.Execute("COMMIT");
    } catch (const ESqlite& error) {
        sqlite3_exec(FDb.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        StopWriting("cannot write", error);
    }
}

void THistory::End(std::optional<std::int64_t> Id, const TRunEnd& Run) { End({{Id, Run}}); }

void THistory::WarnNewer(int Found, const std::string& Then)
{
    Warn("the upload history " + Quoted(FPath) + " was written by a newer version of Kelvo Loader (schema " +
         std::to_string(Found) + ", this one knows " + std::to_string(SchemaVersion) + "): " + Then);
}

bool THistory::ReadRows(const std::string& Sql, const std::string* Device,
                        const std::function<void(TStatement&)>& Row)
{
    if (!FError.empty())
        throw EHistory(FError);
    if (!FReadable || !FDb.IsOpen() || !FHasRuns)
        return false;
    try {
        TStatement select(FDb, Sql.c_str());
        if (Device != nullptr)
            select.Bind(1, *Device);
        while (select.Step())
            Row(select);
    } catch (const ESqlite& error) {
        const std::string message = "cannot read the upload history " + Quoted(FPath) + ": " + error.what();
        if (FAccess == TAccess::Read)
            throw EHistory(message);
        Warn(message);
        return false;
    }
    return true;
}

std::vector<TRunRecord> THistory::Select(const std::string& Where, const std::string* Device)
{
    std::vector<TRunRecord> records;
    if (!ReadRows(Columns(FTableVersion) + Where, Device,
                  [&](TStatement& Row) { records.push_back(ReadRecord(Row)); }))
        return {};
    return records;
}

std::optional<TRunRecord> THistory::Latest(const std::string& Device)
{
    std::vector<TRunRecord> records = Select("WHERE device = ? ORDER BY id DESC LIMIT 1", &Device);
    if (records.empty())
        return std::nullopt;
    return std::move(records.front());
}

std::vector<TRunRecord> THistory::LatestOfEveryDevice()
{
    return Select("WHERE id IN (SELECT max(id) FROM runs GROUP BY device)", nullptr);
}

std::vector<TRunRecord> THistory::RunsOf(const std::string& Device)
{
    return Select("WHERE device = ? ORDER BY id", &Device);
}

std::vector<TResultTally> THistory::EndedTallies()
{
    std::vector<TResultTally> tallies;
    const std::string sql = std::string("SELECT device, result, count(*), ") +
                            (FTableVersion >= 2 ? "coalesce(sum(stray_replies), 0)" : "0") +
                            ", max(ended) FROM runs WHERE ended IS NOT NULL AND result IS NOT NULL"
                            " GROUP BY device, result";
    if (!ReadRows(sql, nullptr, [&](TStatement& Row) {
            tallies.push_back({Row.Text(0), Row.Text(1), Row.Integer(2), Row.Integer(3), Row.Text(4)});
        }))
        return {};
    return tallies;
}

std::optional<std::string> THistory::Damage()
{
    if (!FDb.IsOpen() || !FHasRuns)
        return std::nullopt;
    std::string found;
    try {
        TStatement check(FDb, "PRAGMA integrity_check(1)");
        if (check.Step())
            found = check.Text(0);
    } catch (const ESqlite& error) {
        found = error.what();
    }
    if (found == "ok")
        return std::nullopt;
    return "the upload history " + Quoted(FPath) + " is damaged (" + found +
           "): the runs shown may be wrong or incomplete; keep a copy of the file and restore it from a backup";
}

const std::vector<std::string>& ResultNames()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const TRunEnding ending : RecordedEndings)
            list.emplace_back(EndingName(ending));
        list.emplace_back(UnknownResult);
        return list;
    }();
    return names;
}

}  // namespace KelvoHistory
