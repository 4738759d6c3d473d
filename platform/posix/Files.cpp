// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/posix/Files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

// Owns file descriptors opened for reading, with an optional lock, and offers whole reads, whole
// writes and directory listings over the POSIX calls. OpenRead hands out a handle that holds
// either a descriptor or an errno; moving it passes the descriptor on and leaves -1 behind, so
// just one handle closes it. The read methods share one loop that deals with short reads and
// signals. ReadSmallFile joins these parts: it opens with the type check, notes size and identity,
// then reads up to a limit.
TFileHandle::TFileHandle(TFileHandle&& Other) noexcept
    : FFd(std::exchange(Other.FFd, -1)), FError(Other.FError), FType(Other.FType)
{
}

TFileHandle& TFileHandle::operator=(TFileHandle&& Other) noexcept
{
    // Without this test a self-move would close the very file it is meant to keep.
    if (this != &Other) {
        Close();
        FFd = std::exchange(Other.FFd, -1);
        FError = Other.FError;
        FType = Other.FType;
    }
    return *this;
}

TFileHandle TFileHandle::OpenRead(const std::string& Path, TKind Kind, TLock Lock)
{
    TFileHandle file;
    // A NUL would end the name early at c_str(): "a\0b" would open "a", a different file.
    if (Path.empty() || Path.find('\0') != std::string::npos) {
        file.FError = ENOENT;
        return file;
    }
    // O_NONBLOCK keeps a pipe named like a package from stopping the program.
    const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        file.FError = errno;
        return file;
    }
    struct stat status {};
    if (Kind == TKind::Check) {
        // Asks the open descriptor, not the path, so the file that is checked is the one that will
        // be read even if the name is replaced meanwhile.
        const bool known = fstat(fd, &status) == 0;
        file.FType = status.st_mode & S_IFMT;
        if (!known || !S_ISREG(status.st_mode)) {
            // The errno is stored before close, which could overwrite it.
            file.FError = !known ? errno : S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
            close(fd);
            return file;
        }
    }
    // LOCK_NB reports a held lock as an error at once instead of waiting. The lock belongs to this
    // opening of the file, so a second open in the same process conflicts too.
    if (Lock == TLock::Exclusive && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        file.FError = errno;
        close(fd);
        return file;
    }
    file.FFd = fd;
    return file;
}

namespace {

// Reads up to Len bytes with ReadSome(buffer, count, done) until they are all
// there or the file ends. Returns the count, or -1 with Error set.
template <typename F>
long long ReadFully(void* Buf, std::size_t Len, int& Error, F ReadSome)
{
    std::size_t done = 0;
    while (done < Len) {
        // Each round asks for the remainder: with Len 10 and 4 bytes read, the next call wants 6
        // at Buf + 4.
        const ssize_t got = ReadSome(static_cast<char*>(Buf) + done, Len - done, done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // A failure after some bytes gives up the partial count; the caller sees -1 alone.
            Error = errno;
            return -1;
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(done);
}

}  // namespace

long long ReadFull(int Fd, void* Buf, std::size_t Len)
{
    int error = 0;
    // The third argument goes unused because read moves the file position itself.
    const long long got = ReadFully(Buf, Len, error, [Fd](char* To, std::size_t Count, std::size_t) {
        return read(Fd, To, Count);
    });
    if (got < 0)
        errno = error;
    return got;
}

bool WriteFull(int Fd, const void* Buf, std::size_t Len)
{
    const char* from = static_cast<const char*>(Buf);
    while (Len > 0) {
        const ssize_t done = write(Fd, from, Len);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;  // nothing taken is no progress
        from += done;
        Len -= static_cast<std::size_t>(done);
    }
    return true;
}

long long TFileHandle::Read(void* Buf, std::size_t Len)
{
    if (FFd < 0)
        return -1;
    return ReadFully(Buf, Len, FError, [this](char* To, std::size_t Count, std::size_t) {
        return read(FFd, To, Count);
    });
}

long long TFileHandle::ReadAt(void* Buf, std::size_t Len, std::int64_t Offset)
{
    if (FFd < 0 || Offset < 0)
        return -1;
    return ReadFully(Buf, Len, FError, [this, Offset](char* To, std::size_t Count, std::size_t Done) {
        // pread leaves the position alone, so the bytes already read are added here: Offset 100
        // with 30 done continues at 130.
        return pread(FFd, To, Count, static_cast<off_t>(Offset + static_cast<std::int64_t>(Done)));
    });
}

std::optional<TFileStamp> TFileHandle::Stamp() const
{
    struct stat status {};
    if (FFd < 0 || fstat(FFd, &status) != 0)
        return std::nullopt;
    // Seconds and the nanosecond rest become one number: 2 s and 5 ns give 2000000005.
    return TFileStamp{static_cast<std::int64_t>(status.st_size),
                      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

std::optional<TFileId> TFileHandle::Id() const
{
    struct stat status {};
    if (FFd < 0 || fstat(FFd, &status) != 0)
        return std::nullopt;
    return TFileId{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

void TFileHandle::Close()
{
    // FFd is already -1 when close runs, so a second Close does nothing.
    if (FFd >= 0)
        close(std::exchange(FFd, -1));  // closing drops the lock
}

std::optional<std::vector<TDirEntry>> ReadDirectory(const std::string& Path)
{
    std::vector<TDirEntry> entries;
    DIR* dir = opendir(Path.empty() ? "." : Path.c_str());
    if (dir == nullptr)
        return std::nullopt;
    const int dirFd = dirfd(dir);
    for (;;) {
        // readdir returns null both at the end and on failure, and errno alone tells them apart.
        // It is cleared in each round because the fstatat below may have left a value.
        errno = 0;
        const dirent* found = readdir(dir);
        if (found == nullptr)
            break;
        const std::string name = found->d_name;
        if (name == "." || name == "..")
            continue;
        TDirEntry entry{name, found->d_type == DT_REG, found->d_type == DT_DIR};
        // Flags of 0 make fstatat follow a link to its target, and cover file systems that give no
        // type. A dangling link stays in the list with both flags false.
        if (found->d_type == DT_LNK || found->d_type == DT_UNKNOWN) {
            struct stat status {};
            if (fstatat(dirFd, found->d_name, &status, 0) == 0) {
                entry.RegularFile = S_ISREG(status.st_mode);
                entry.Directory = S_ISDIR(status.st_mode);
            }
        }
        entries.push_back(std::move(entry));
    }
    // Saved before closedir can change it; after a failure the entries gathered so far are
    // dropped, so a partial list is not taken for a full one.
    const int error = errno;
    closedir(dir);
    if (error != 0) {
        errno = error;
        return std::nullopt;
    }
    return entries;
}

std::vector<TDirEntry> ListDirectory(const std::string& Path)
{
    return ReadDirectory(Path).value_or(std::vector<TDirEntry>{});
}

TSmallFile ReadSmallFile(const std::string& Path, std::size_t Limit)
{
    TSmallFile small;
    TFileHandle file = TFileHandle::OpenRead(Path, TFileHandle::TKind::Check, TFileHandle::TLock::None);
    small.Type = file.Type();
    if (!file) {
        small.Error = file.Error();
        return small;
    }
    // The size is taken before the read, so it can differ from the length of Bytes if the file
    // changes in between.
    small.Size = file.Stamp().value_or(TFileStamp{}).Size;
    small.Id = file.Id().value_or(TFileId{});
    // One byte more than the limit tells a longer file from one just as long.
    small.Bytes.assign(Limit + 1, '\0');
    const long long got = ReadFull(file.Fd(), small.Bytes.data(), small.Bytes.size());
    if (got < 0) {
        small.Error = errno;
        small.Bytes.clear();
        return small;
    }
    small.Bytes.resize(static_cast<std::size_t>(got));
    // With Limit 100 the buffer holds 101 bytes: a file of 100 yields 100 and passes, a longer one
    // yields 101 and is refused with no bytes kept.
    if (small.Bytes.size() > Limit) {
        small.Error = EFBIG;
        small.Bytes.clear();
    }
    return small;
}
