// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-pkg/SafeWrite.h"

#include "platform/posix/Files.h"
#include "platform/posix/SysUtils.h"
#include "text/Terminal.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace KelvoPkg {

using KelvoText::Quoted;

namespace {

// The temporary file being written, for the signal handler. Set and cleared
// with the signals blocked.
char GTemporary[PATH_MAX];
volatile std::sig_atomic_t GHasTemporary = 0;

constexpr int CleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void RemoveTemporaryAndDie(int Signal)
{
    if (GHasTemporary)
        unlink(GTemporary);
    std::signal(Signal, SIG_DFL);
    raise(Signal);
}

// Holds the cleanup signals back while the temporary file's name is recorded
// or forgotten together with its creation or rename.
class TSignalsHeld {
public:
    TSignalsHeld()
    {
        sigset_t set;
        sigemptyset(&set);
        for (const int signal : CleanupSignals)
            sigaddset(&set, signal);
        sigprocmask(SIG_BLOCK, &set, &FOld);
    }
    ~TSignalsHeld() { sigprocmask(SIG_SETMASK, &FOld, nullptr); }
    TSignalsHeld(const TSignalsHeld&) = delete;
    TSignalsHeld& operator=(const TSignalsHeld&) = delete;

private:
    sigset_t FOld;
};

[[noreturn]] void Fail(const std::string& What, const std::string& Path, int Error)
{
    throw Exception("cannot " + What + " " + Quoted(Path) + ": " + std::strerror(Error));
}

std::string DirectoryOf(const std::string& Path)
{
    const std::size_t slash = Path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : Path.substr(0, slash);
}

std::string BaseNameOf(const std::string& Path)
{
    const std::size_t slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

bool WriteAll(int Fd, std::string_view Bytes) { return WriteFull(Fd, Bytes.data(), Bytes.size()); }

// Moves Temporary to Path; without Replace only when Path does not exist.
bool MoveIntoPlace(const std::string& Temporary, const std::string& Path, bool Replace)
{
    if (Replace)
        return rename(Temporary.c_str(), Path.c_str()) == 0;
    if (renameat2(AT_FDCWD, Temporary.c_str(), AT_FDCWD, Path.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the no-replace rename: a hard link never replaces
    // either.
    if (link(Temporary.c_str(), Path.c_str()) != 0)
        return false;
    unlink(Temporary.c_str());
    return true;
}

// The name of the temporary file beside Path: ".<name>.XXXXXX", the name cut
// short when it would make that longer than the directory allows, so that
// every name the file system takes can be written.
std::string TemporaryNameFor(const std::string& Path)
{
    constexpr std::size_t Added = std::char_traits<char>::length("..XXXXXX");
    const std::string directory = DirectoryOf(Path);
    long nameMax = pathconf(directory.c_str(), _PC_NAME_MAX);
    if (nameMax <= 0)
        nameMax = NAME_MAX;
    std::string base = BaseNameOf(Path);
    if (base.size() + Added > static_cast<std::size_t>(nameMax))
        base.resize(static_cast<std::size_t>(nameMax) > Added ? static_cast<std::size_t>(nameMax) - Added : 0);
    return directory + "/." + base + ".XXXXXX";
}

// An open temporary file, removed again unless Commit() moved it into place.
class TTemporaryFile {
public:
    explicit TTemporaryFile(const std::string& Path)
    {
        std::string name = TemporaryNameFor(Path);
        if (name.size() >= sizeof GTemporary)
            Fail("write", Path, ENAMETOOLONG);
        TSignalsHeld held;
        FFd = mkostemp(name.data(), O_CLOEXEC);
        if (FFd < 0)
            Fail("create a temporary file beside", Path, errno);
        FName = name;
        std::memcpy(GTemporary, FName.c_str(), FName.size() + 1);
        GHasTemporary = 1;
    }

    ~TTemporaryFile()
    {
        if (FFd >= 0)
            close(FFd);
        TSignalsHeld held;
        if (!FCommitted)
            unlink(FName.c_str());
        GHasTemporary = 0;
    }

    TTemporaryFile(const TTemporaryFile&) = delete;
    TTemporaryFile& operator=(const TTemporaryFile&) = delete;

    int Fd() const { return FFd; }
    const std::string& Name() const { return FName; }

    // Closes the file; false (with errno) when the close reports an error.
    bool Close()
    {
        const int fd = FFd;
        FFd = -1;
        return close(fd) == 0;
    }

    bool Commit(const std::string& Path, bool Replace)
    {
        TSignalsHeld held;
        if (!MoveIntoPlace(FName, Path, Replace))
            return false;
        FCommitted = true;
        GHasTemporary = 0;
        return true;
    }

private:
    int FFd = -1;
    std::string FName;
    bool FCommitted = false;
};

mode_t CreationMode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

void SyncDirectory(const std::string& Directory)
{
    const int fd = open(Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);  // the file is in place already; this only hastens it to the disk
    close(fd);
}

}  // namespace

void WriteFileAtomically(const std::string& Path, std::string_view Bytes, bool Replace, bool Private, bool Sync)
{
    TTemporaryFile temporary(Path);
    if (!WriteAll(temporary.Fd(), Bytes))
        Fail("write", Path, errno);
    if (fchmod(temporary.Fd(), Private ? S_IRUSR | S_IWUSR : CreationMode()) != 0)
        Fail("set the permissions of", Path, errno);
    if (Sync && fsync(temporary.Fd()) != 0)
        Fail("flush", Path, errno);
    if (!temporary.Close())
        Fail("write", Path, errno);
    if (Replace)
        RefuseUnreplaceable(Path);  // once more, just before the rename
    if (!temporary.Commit(Path, Replace)) {
        if (errno == EEXIST)
            throw Exception(Quoted(Path) + " already exists; use --force to replace it");
        Fail("write", Path, errno);
    }
    if (Sync)
        SyncDirectory(DirectoryOf(Path));
}

std::string KindOfFile(unsigned Mode)
{
    switch (Mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a symbolic link";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    default: return "a special file";
    }
}

void RefuseUnreplaceable(const std::string& Path)
{
    struct stat info {};
    if (lstat(Path.c_str(), &info) != 0 || S_ISREG(info.st_mode))
        return;  // nothing there (or unreachable: the write says why), or a file
    if (S_ISDIR(info.st_mode))
        throw Exception(Quoted(Path) + " is a directory; give the name of the file to write");
    if (S_ISLNK(info.st_mode))
        throw Exception(Quoted(Path) + " is a symbolic link, which is never replaced nor written through;"
                                       " give the file it points to instead");
    throw Exception(Quoted(Path) + " is " + KindOfFile(info.st_mode) +
                    ", not a regular file; only a regular file is ever replaced");
}

void RemoveTemporaryFileOnSignals()
{
    for (const int signal : CleanupSignals) {
        struct sigaction action {};
        action.sa_handler = RemoveTemporaryAndDie;
        sigemptyset(&action.sa_mask);
        for (const int other : CleanupSignals)
            sigaddset(&action.sa_mask, other);
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace KelvoPkg
