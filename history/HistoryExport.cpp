// SPDX-License-Identifier: GPL-3.0-or-later
// One self-contained copy of the history: SQLite's online backup into a new
// file beside the wanted one, in rollback-journal mode (no write-ahead log
// beside it), linked into place only when whole and never over a file.
#include "history/History.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace KelvoHistory {

namespace {

std::string Quoted(const std::string& Path) { return "'" + Path + "'"; }

std::string FolderOf(const std::string& Path)
{
    const std::size_t slash = Path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : Path.substr(0, slash);
}

// A new empty file in To's folder, removed again unless kept.
class TTemporary {
public:
    explicit TTemporary(const std::string& To)
    {
        std::string name = FolderOf(To) + "/.kelvo-history-export.XXXXXX";
        const int fd = mkstemp(name.data());
        if (fd < 0)
            throw EHistory("cannot write " + Quoted(To) + ": " + std::strerror(errno));
        close(fd);
        FPath = name;
    }
    ~TTemporary()
    {
        if (!FPath.empty())
            unlink(FPath.c_str());
    }
    TTemporary(const TTemporary&) = delete;
    TTemporary& operator=(const TTemporary&) = delete;
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

void Copy(sqlite3* From, const TSqlite& To)
{
    sqlite3_backup* backup = sqlite3_backup_init(To.Handle(), "main", From, "main");
    if (backup == nullptr)
        throw To.Error("cannot copy");
    int rc = SQLITE_OK;
    // A writer holding the file for a moment (a run beginning) is waited for,
    // as every reader of the history waits.
    for (int tries = 0; tries < 50; ++tries) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
            break;
        sqlite3_sleep(100);
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE)
        throw ESqlite(std::string("cannot copy: ") + sqlite3_errstr(rc), rc);
}

}  // namespace

std::int64_t THistory::ExportTo(const std::string& To)
{
    if (!FDb.IsOpen())
        throw EHistory(FError.empty() ? "no upload history yet at " + Quoted(FPath) + ": nothing to export" : FError);
    struct stat info {};
    if (lstat(To.c_str(), &info) == 0)
        throw EHistory(Quoted(To) + " already exists; give the copy a new name");
    std::int64_t runs = 0;
    TTemporary temporary(To);
    try {
        TSqlite copy;
        copy.Open(temporary.Path(), false, false);
        Copy(FDb.Handle(), copy);
        copy.Execute("PRAGMA journal_mode=DELETE");
        if (FHasRuns)
            runs = copy.Integer("SELECT count(*) FROM runs");
        copy.Close();
    } catch (const ESqlite& error) {
        throw EHistory("cannot copy the upload history " + Quoted(FPath) + " to " + Quoted(To) + ": " +
                       error.what());
    }
    // link() puts the whole copy in place and fails when the name was taken
    // meanwhile: an existing file is never replaced.
    if (link(temporary.Path().c_str(), To.c_str()) != 0)
        throw EHistory("cannot write " + Quoted(To) + ": " +
                       (errno == EEXIST ? std::string("it already exists") : std::strerror(errno)));
    return runs;
}

}  // namespace KelvoHistory
