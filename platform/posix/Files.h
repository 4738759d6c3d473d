// SPDX-License-Identifier: GPL-3.0-or-later
// File services: a file opened read-only that no other opener may hold at the
// same time, and the enumeration of a directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Which file an open file is (device and inode): two paths, or a path and a
// hard link, name the same file when these agree.
struct TFileId {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    bool operator==(const TFileId&) const = default;
};

// What changes when a file's content is changed in place: its size and its
// modification time.
struct TFileStamp {
    std::int64_t Size = 0;
    std::int64_t ModifiedNs = 0;  // nanoseconds since the epoch
    bool operator==(const TFileStamp&) const = default;
};

// Reads from Fd until Len bytes are there or the file ends, going on after
// an interruption by a signal. The count, or -1 with errno set.
long long ReadFull(int Fd, void* Buf, std::size_t Len);
// Writes all Len bytes to Fd, going on after an interruption by a signal.
// False, with errno set, when a write fails.
bool WriteFull(int Fd, const void* Buf, std::size_t Len);

// An open file, closed when the handle goes. Opening takes an exclusive
// advisory lock (flock), so a second opener of the same file - in this
// program or another one that locks - is refused while it is held.
class TFileHandle {
public:
    TFileHandle() = default;
    ~TFileHandle() { Close(); }
    TFileHandle(TFileHandle&& Other) noexcept;
    TFileHandle& operator=(TFileHandle&& Other) noexcept;
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;

    // Opens a regular file for reading only and allowing no other opener.
    // Returns an invalid handle on failure; Error() then tells the errno.
    // A file that is not a regular one (directory, pipe, device) is refused
    // with EISDIR or EINVAL (Type() tells what it is), and opening never
    // waits. A caller that already knows the file to be a regular one (a
    // directory listing says so) may skip that check with KnownRegular. With
    // TLock::None the file is opened without the lock: a reader that only
    // looks (the file may be in the middle of an upload meanwhile).
    enum class TKind { Check, KnownRegular };
    enum class TLock { Exclusive, None };
    static TFileHandle OpenRead(const std::string& Path, TKind Kind = TKind::Check,
                                TLock Lock = TLock::Exclusive);

    bool Valid() const { return FFd >= 0; }
    explicit operator bool() const { return Valid(); }
    int Fd() const { return FFd; }
    int Error() const { return FError; }
    // The file's type (the S_IFMT bits of its mode) as the open checked it;
    // 0 when it did not check or could not tell.
    unsigned Type() const { return FType; }

    // Reads up to Len bytes from the current position; stops early only at the
    // end of the file. Returns the count read, 0 at the end, -1 on failure.
    long long Read(void* Buf, std::size_t Len);
    // Reads up to Len bytes at Offset without moving the position; same
    // results as Read.
    long long ReadAt(void* Buf, std::size_t Len, std::int64_t Offset);
    // The open file's size and modification time now; nothing when they
    // cannot be had (no file open, or fstat failed).
    std::optional<TFileStamp> Stamp() const;
    // Which file is open; nothing when it cannot be had.
    std::optional<TFileId> Id() const;

    void Close();

private:
    int FFd = -1;
    int FError = 0;
    unsigned FType = 0;
};

// A small file read whole, as ReadSmallFile gives it.
struct TSmallFile {
    std::string Bytes;
    // 0, or the errno of why it was not read: the open's (ENOENT, EACCES,
    // ...), EISDIR or EINVAL for a file that is not a regular one (Type
    // tells which kind), EFBIG for one longer than the limit, or the read's.
    int Error = 0;
    unsigned Type = 0;      // the S_IFMT bits of what the path named, when known
    std::int64_t Size = 0;  // its size when it was opened
    TFileId Id;
};

// Reads the whole of the regular file at Path, at most Limit bytes, without
// taking its lock: a key, a signature, an image given to be packed. A FIFO,
// socket or device is refused before any read, so the reader never waits;
// reads go on after a signal.
TSmallFile ReadSmallFile(const std::string& Path, std::size_t Limit);

struct TDirEntry {
    std::string Name;          // the file system's bytes, no directory part
    bool RegularFile = false;  // a plain file, or a link to one
    bool Directory = false;    // a directory, or a link to one
};

// The entries of a directory in the order the file system gives them, "." and
// ".." left out. An unreadable directory gives an empty list.
std::vector<TDirEntry> ListDirectory(const std::string& Path);

// The same, for a caller that must tell an empty directory from one it
// cannot read: nothing, with errno set, when it cannot be opened or read
// to its end.
std::optional<std::vector<TDirEntry>> ReadDirectory(const std::string& Path);
