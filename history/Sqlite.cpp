// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/Sqlite.h"

#include <sqlite3.h>

#include <cctype>

namespace KelvoHistory {

// Wraps a SQLite connection and its prepared statements so that failing result codes become
// ESqlite exceptions and destructors release the handles. A TStatement is prepared on an open
// connection, bound, stepped and then read by column; Reset comes before the next round of
// binding. A statement keeps a reference to its TSqlite and asks it for the error text, so the
// connection object must outlive its statements.
TSqlite::~TSqlite() { Close(); }

void TSqlite::Open(const std::string& Path, bool ReadOnly, bool Create)
{
    Close();
    int flags = ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (Create && !ReadOnly)
        flags |= SQLITE_OPEN_CREATE;
    // A name that starts with "file:" is a URI to SQLite when it is built to
    // take them; "./" in front keeps every name a file name.
    const std::string name = Path.starts_with("/") ? Path : "./" + Path;
    const int rc = sqlite3_open_v2(name.c_str(), &FDb, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and the reason is read from
        // it; the error is therefore built before Close releases that handle. A null handle leaves
        // just the general text for the code.
        ESqlite error = FDb != nullptr ? Error("cannot open") : ESqlite(sqlite3_errstr(rc), rc);
        Close();
        throw error;
    }
    sqlite3_extended_result_codes(FDb, 1);
    // The WAL is copied into the file as it grows (every 1000 pages), not
    // at every close: a program that records a few runs and ends pays no
    // synchronous copy of the file on its way out.
    sqlite3_db_config(FDb, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void TSqlite::OpenImmutable(const std::string& Path)
{
    Close();
    // A URI with every byte of the name but the plainest escaped, so that
    // no '?', '#' or '%' of a name can add a parameter.
    std::string uri = "file:";
    static constexpr char Digits[] = "0123456789ABCDEF";
    for (const char c : Path) {
        // Unsigned, because a negative char is undefined for isalnum and would index outside
        // Digits below.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '/' || c == '.' || c == '-' || c == '_') {
            uri += c;
        } else {
            uri += '%';
            // The high half of the byte comes first: '?' is 0x3F, so 3 and 15 give "%3F".
            uri += Digits[byte >> 4];
            uri += Digits[byte & 15];
        }
    }
    uri += "?immutable=1";
    const int rc = sqlite3_open_v2(uri.c_str(), &FDb, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        ESqlite error = FDb != nullptr ? Error("cannot open") : ESqlite(sqlite3_errstr(rc), rc);
        Close();
        throw error;
    }
    sqlite3_extended_result_codes(FDb, 1);
}

void TSqlite::Close()
{
    // With sqlite3_close_v2 a connection that still has unfinalized statements lingers until the
    // last of them is finalized, instead of refusing to close.
    if (FDb != nullptr)
        sqlite3_close_v2(FDb);
    FDb = nullptr;
}

// Also true when ReadOnly was asked for, so the caller has to compare it with its own request;
// false when nothing is open.
bool TSqlite::OpenedReadOnly() const { return FDb != nullptr && sqlite3_db_readonly(FDb, "main") == 1; }

ESqlite TSqlite::Error(const std::string& What) const
{
    const int code = sqlite3_extended_errcode(FDb);
    return ESqlite(What + ": " + sqlite3_errmsg(FDb), code);
}

void TSqlite::Execute(const char* Sql)
{
    char* message = nullptr;
    const int rc = sqlite3_exec(FDb, Sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The message is SQLite's own allocation: it is copied first, then freed, before the throw
        // leaves the function.
        const std::string text = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw ESqlite(text, sqlite3_extended_errcode(FDb));
    }
}

std::int64_t TSqlite::Integer(const char* Sql)
{
    // Reads the first column of the first row and ignores further rows; a NULL there comes back as
    // 0.
    TStatement statement(*this, Sql);
    if (!statement.Step())
        throw ESqlite("no value", SQLITE_ERROR);
    return statement.Integer(0);
}

std::int64_t TSqlite::LastInsertId() const { return sqlite3_last_insert_rowid(FDb); }

TStatement::TStatement(const TSqlite& Db, const char* Sql) : FDb(Db)
{
    // When preparing fails SQLite leaves FStmt null, so nothing leaks although the destructor does
    // not run after a throwing constructor.
    if (sqlite3_prepare_v2(Db.Handle(), Sql, -1, &FStmt, nullptr) != SQLITE_OK)
        throw Db.Error("cannot prepare");
}

TStatement::~TStatement() { sqlite3_finalize(FStmt); }

TStatement& TStatement::Bind(int Index, const std::string& Text)
{
    // SQLITE_TRANSIENT makes SQLite take its own copy, so Text may go away before Step. The
    // explicit size keeps NUL bytes inside the text.
    if (sqlite3_bind_text(FStmt, Index, Text.data(), static_cast<int>(Text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        throw FDb.Error("cannot bind");
    return *this;
}

TStatement& TStatement::Bind(int Index, std::int64_t Value)
{
    if (sqlite3_bind_int64(FStmt, Index, Value) != SQLITE_OK)
        throw FDb.Error("cannot bind");
    return *this;
}

TStatement& TStatement::Bind(int Index, double Value)
{
    if (sqlite3_bind_double(FStmt, Index, Value) != SQLITE_OK)
        throw FDb.Error("cannot bind");
    return *this;
}

TStatement& TStatement::Bind(int Index, std::optional<std::int64_t> Value)
{
    return Value ? Bind(Index, *Value) : BindNull(Index);
}

TStatement& TStatement::Bind(int Index, const std::optional<std::string>& Text)
{
    return Text ? Bind(Index, *Text) : BindNull(Index);
}

TStatement& TStatement::BindNull(int Index)
{
    if (sqlite3_bind_null(FStmt, Index) != SQLITE_OK)
        throw FDb.Error("cannot bind");
    return *this;
}

bool TStatement::Step()
{
    const int rc = sqlite3_step(FStmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // The error is taken before the reset, which is itself a call on the connection and could
    // change what it reports.
    ESqlite error = FDb.Error("failed");
    sqlite3_reset(FStmt);
    throw error;
}

void TStatement::Reset()
{
    // Binding to a statement that has been stepped is refused until it is reset. The reset alone
    // keeps the old values; clearing them makes a parameter that is not bound again NULL rather
    // than the previous row's value.
    sqlite3_reset(FStmt);
    sqlite3_clear_bindings(FStmt);
}

bool TStatement::IsNull(int Column) const { return sqlite3_column_type(FStmt, Column) == SQLITE_NULL; }

std::string TStatement::Text(int Column) const
{
    const auto* text = sqlite3_column_text(FStmt, Column);
    // Asked after the text, since sqlite3_column_text may convert the value and the size must be
    // that of the converted bytes.
    const int size = sqlite3_column_bytes(FStmt, Column);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
                           : std::string();
}

std::int64_t TStatement::Integer(int Column) const { return sqlite3_column_int64(FStmt, Column); }

double TStatement::Real(int Column) const { return sqlite3_column_double(FStmt, Column); }

std::optional<std::int64_t> TStatement::OptionalInteger(int Column) const
{
    // The NULL test comes before the read, because the column type is no longer defined once a
    // read has converted the value.
    return IsNull(Column) ? std::nullopt : std::optional(Integer(Column));
}

std::optional<std::string> TStatement::OptionalText(int Column) const
{
    return IsNull(Column) ? std::nullopt : std::optional(Text(Column));
}

std::optional<double> TStatement::OptionalReal(int Column) const
{
    return IsNull(Column) ? std::nullopt : std::optional(Real(Column));
}

}  // namespace KelvoHistory
