// SPDX-License-Identifier: GPL-3.0-or-later
// The upload history: one SQLite file that records every run of an upload
// (one device, one attempt) with a row inserted when the run begins and
// completed when it ends. A row whose program stopped during the run (power
// loss, kill -9) stays begun and unfinished, and reads as "unknown".
//
// The history is a record, never a dependency: whoever writes it goes on
// when it cannot be opened, is no database, is read-only, sits on a full
// disk or was made by a newer version. Each of these gives one warning (by
// the Warn callback) and turns writing off for the life of the object.
// It never holds a password.
#pragma once

#include "history/Sqlite.h"
#include "upload/RunEnding.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace KelvoHistory {

// The schema this version writes (kept in PRAGMA user_version).
constexpr int SchemaVersion = 3;

// A run's result while it has not ended, or when its program stopped.
inline constexpr const char* UnknownResult = KelvoUpload::EndingName(KelvoUpload::TRunEnding::Running).data();

// What a run's row holds from its beginning.
struct TRunStart {
    std::string Invocation;   // shared by every run of one program invocation
    std::string Started;      // UTC ISO 8601 with milliseconds
    std::string Program;      // "kelvo-upload"
    std::string Version;
    std::string User;
    std::string Host;
    std::string Device;       // dotted IPv4 address
    int Attempt = 1;
    std::string PackageName;  // the package's file name, no folder
    std::string Description;  // UTF-8
    std::string ImageSha256;  // of the image bytes the run sends, lower-case hex
    std::int64_t ImageBytes = 0;
    int PlannedBlocks = 0;
    // The id of the key whose signature was verified (16 hex digits, as
    // minisign prints it); nothing when the package was not verified.
    std::optional<std::string> SigningKey;
};

// What a run's row gets when the run ends.
struct TRunEnd {
    std::string Ended;        // UTC ISO 8601 with milliseconds
    int BlocksAnswered = 0;
    std::string ResultName;   // "ok", "invalid-ack", "time-out", "error", "interrupted", ...
    std::optional<int> Errno; // the run's socket error number
    double Seconds = 0;
    int StrayReplies = 0;     // replies dropped unread before a datagram went out
    std::string Stage{};      // where the run ended ("block 40"); "" not known
    std::string Hint{};       // what to try, for a failed run; "" none
};

// A row as read back.
struct TRunRecord : TRunStart {
    std::int64_t Id = 0;
    std::optional<std::string> Ended;
    std::optional<int> BlocksAnswered;
    std::string ResultName = UnknownResult;  // UnknownResult while unfinished
    std::optional<int> Errno;
    std::optional<double> Seconds;
    std::optional<int> StrayReplies;  // none for a run recorded before they were counted
    std::optional<std::string> Stage;  // none for a run not ended, or recorded before stages were
    std::optional<std::string> Hint;   // none for a run with nothing to mend
};

// The runs of one device that ended with one result.
struct TResultTally {
    std::string Device;
    std::string ResultName;
    std::int64_t Runs = 0;
    std::int64_t StrayReplies = 0;  // over those runs (runs that did not count them add none)
    std::string LastEnded;          // when the latest of them ended
};

enum class TAccess {
    Write,  // create the file and the schema when missing; read and write
    Read,   // never create, migrate or write
};

// Refusals of a reader: the file is no history it can read.
class EHistory : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class THistory {
public:
    using TWarn = std::function<void(const std::string& Message)>;

    // Opens the history at Path. Never throws. With TAccess::Write, every
    // trouble is told once through Warn and leaves the history unwritten
    // (and unread, when it cannot be read). With TAccess::Read a missing file
    // is an empty history; other trouble throws EHistory from the reads.
    // BusyTimeout is how long a write or a set-up waits for another
    // program's transaction before the history is turned off.
    THistory(const std::string& Path, TAccess Access, TWarn Warn,
             std::chrono::milliseconds BusyTimeout = DefaultBusyTimeout);

    // Other uploads recording at the same moment hold the file for a fraction
    // of a millisecond; after this long the history is turned off rather
    // than hold the uploads up.
    static constexpr std::chrono::milliseconds DefaultBusyTimeout{2000};

    const std::string& Path() const { return FPath; }
    bool Writable() const { return FWritable; }
    bool Readable() const { return FReadable; }
    // The version found in the file (0 for a new one).
    int FoundVersion() const { return FFoundVersion; }
    // Path names something other than a regular file (a folder, a FIFO, a
    // device): it is not opened at all, as opening a FIFO would wait for a
    // writer. A reader's reads throw EHistory; a writer warns once.
    bool NotARegularFile() const { return FNotRegular; }

    // Inserts the rows of runs that begin now, in one transaction that is on
    // the disk when this returns. Gives each run's row id, or nothing when
    // the history is not written.
    std::vector<std::optional<std::int64_t>> Begin(const std::vector<TRunStart>& Runs);
    std::optional<std::int64_t> Begin(const TRunStart& Run);
    // Completes the rows of runs that ended; ids of nothing are passed over.
    void End(const std::vector<std::pair<std::optional<std::int64_t>, TRunEnd>>& Runs);
    void End(std::optional<std::int64_t> Id, const TRunEnd& Run);

    // Reads; each throws EHistory when the file cannot be read (a writer
    // warns and takes that as no history).
    // The latest run of Device (the last begun), if any.
    std::optional<TRunRecord> Latest(const std::string& Device);
    // The latest run of every device, in no particular order.
    std::vector<TRunRecord> LatestOfEveryDevice();
    // Every run of Device, oldest first.
    std::vector<TRunRecord> RunsOf(const std::string& Device);
    // The runs that ended, counted by device and result, in no particular
    // order (summed in the file: a long history is never read whole).
    std::vector<TResultTally> EndedTallies();
    // What SQLite's integrity check finds wrong with the file (a damaged
    // index gives wrong rows without any error on reading), or nothing.
    std::optional<std::string> Damage();

    // Writes one self-contained copy of the history (no write-ahead log
    // beside it) into the new file To, which must not exist; gives the count
    // of runs copied. Throws EHistory.
    std::int64_t ExportTo(const std::string& To);

private:
    void OpenForWriting();
    void OpenForReading();
    void Migrate();
    void Warn(const std::string& Message);
    void StopWriting(const std::string& What, const ESqlite& Error);
    // Set-up failed: a file it made stays no empty leftover.
    void RemoveIfMadeEmpty();
    std::vector<TRunRecord> Select(const std::string& Where, const std::string* Device);
    // Runs Sql (with Device bound to its one parameter, if given) and hands
    // each row to Row. False when there is nothing to read; a file that
    // cannot be read throws EHistory for a reader and warns a writer, who
    // then reads nothing.
    bool ReadRows(const std::string& Sql, const std::string* Device, const std::function<void(TStatement&)>& Row);
    // The warning that the file is of a newer schema than this program's,
    // Then what follows from it.
    void WarnNewer(int Found, const std::string& Then);

    std::string FPath;
    std::chrono::milliseconds FBusyTimeout;
    TAccess FAccess;
    TWarn FWarn;
    TSqlite FDb;
    bool FReadable = false;
    bool FWritable = false;
    bool FWarned = false;
    bool FHasRuns = false;  // the file holds the runs table
    bool FNotRegular = false;
    bool FExisted = false;  // the file was there before a writer opened it
    int FFoundVersion = 0;
    int FTableVersion = 0;  // the schema whose columns the file has now
    std::string FError;  // why a reader cannot read the file
};

// The result names a run can end with, "unknown" included.
const std::vector<std::string>& ResultNames();

}  // namespace KelvoHistory
