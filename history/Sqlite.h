// SPDX-License-Identifier: GPL-3.0-or-later
// A thin hold on SQLite's C interface: the connection and statements as
// objects that close themselves, values only ever bound as parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace KelvoHistory {

// A failed SQLite call: the message names the operation and SQLite's reason;
// Code is SQLite's extended result code.
class ESqlite : public std::runtime_error {
public:
    ESqlite(const std::string& Message, int Code) : std::runtime_error(Message), FCode(Code) {}
    int Code() const { return FCode; }
    int PrimaryCode() const { return FCode & 0xff; }

private:
    int FCode;
};

class TSqlite {
public:
    TSqlite() = default;
    ~TSqlite();
    TSqlite(const TSqlite&) = delete;
    TSqlite& operator=(const TSqlite&) = delete;

    // Opens Path, creating it when Create; throws ESqlite.
    void Open(const std::string& Path, bool ReadOnly, bool Create);
    // Opens Path for reading a file that nothing can change (on a read-only
    // file system, where a WAL file's shared index cannot be made); throws.
    void OpenImmutable(const std::string& Path);
    void Close();
    bool IsOpen() const { return FDb != nullptr; }
    sqlite3* Handle() const { return FDb; }
    // The file was opened read-only although writing was asked for.
    bool OpenedReadOnly() const;

    // Runs SQL without parameters (schema, pragmas, transactions); throws.
    void Execute(const char* Sql);
    // The integer a one-value statement (a pragma) gives; throws.
    std::int64_t Integer(const char* Sql);
    std::int64_t LastInsertId() const;
    // The connection's last error, with the extended code.
    ESqlite Error(const std::string& What) const;

private:
    sqlite3* FDb = nullptr;
};

class TStatement {
public:
    TStatement(const TSqlite& Db, const char* Sql);
    ~TStatement();
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    // Parameters count from 1.
    TStatement& Bind(int Index, const std::string& Text);
    TStatement& Bind(int Index, std::int64_t Value);
    TStatement& Bind(int Index, double Value);
    TStatement& Bind(int Index, std::optional<std::int64_t> Value);
    TStatement& Bind(int Index, const std::optional<std::string>& Text);
    TStatement& BindNull(int Index);
    // True while a row is there; throws on an error.
    bool Step();
    void Reset();

    // Columns count from 0.
    bool IsNull(int Column) const;
    std::string Text(int Column) const;
    std::int64_t Integer(int Column) const;
    double Real(int Column) const;
    std::optional<std::int64_t> OptionalInteger(int Column) const;
    std::optional<std::string> OptionalText(int Column) const;
    std::optional<double> OptionalReal(int Column) const;

private:
    const TSqlite& FDb;
    sqlite3_stmt* FStmt = nullptr;
};

}  // namespace KelvoHistory
