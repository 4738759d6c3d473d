// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/history/PrivateMount.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

// Gives the process a mount namespace of its own, stops mount propagation and puts a size-limited
// tmpfs over a folder. The steps must run in this order: a failed one stores its errno text and
// returns, so the later ones do not run and the object stays unmounted. The remount and the fill
// then work on that tmpfs. The destructor detaches it, while the process stays in the new
// namespace.
TPrivateTmpfs::TPrivateTmpfs(const std::string& Path, std::size_t Bytes) : FPath(Path)
{
    if (unshare(CLONE_NEWNS) != 0) {
        FWhy = std::string("cannot make a mount namespace: ") + std::strerror(errno);
        return;
    }
    // Nothing mounted here reaches the machine's namespace.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        FWhy = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return;
    }
    const std::string options = "size=" + std::to_string(Bytes) + ",mode=0700";
    if (mount("kelvo-test", Path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        FWhy = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return;
    }
    FMounted = true;
}

TPrivateTmpfs::~TPrivateTmpfs()
{
    // After a failed constructor FPath still names the plain folder, so there is nothing to
    // detach. MNT_DETACH succeeds even while files inside are still open.
    if (FMounted)
        umount2(FPath.c_str(), MNT_DETACH);
}

bool TPrivateTmpfs::MakeReadOnly()
{
    if (mount("kelvo-test", FPath.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        FWhy = std::string("cannot make the tmpfs read-only: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::size_t TPrivateTmpfs::Fill(const std::string& Name)
{
    const int fd = open((FPath + "/" + Name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    const std::vector<char> chunk(4096, 'x');
    std::size_t written = 0;
    // Runs until the tmpfs is full. A last short write still counts, and the write after it fails
    // and ends the loop.
    while (true) {
        const ssize_t n = write(fd, chunk.data(), chunk.size());
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    close(fd);
    return written;
}
