// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/Floors.h"

#include "upload/PackageFile.h"
#include "upload/Protocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace KelvoUpload;

namespace Floor {
namespace {

// Holds plain POSIX code for one upload to a loopback device and for listing the packages in the
// working directory. Upload keeps its socket and its package file in a TFd each, which closes them
// on every return and cannot be copied, so neither is closed twice. It reads the next block from
// the file only after an ACK for the last one, and does not retry. ListDescriptions closes its
// descriptors by hand.
struct TFd {
    int Value = -1;
    explicit TFd(int Fd) : Value(Fd) {}
    ~TFd()
    {
        if (Value >= 0)
            close(Value);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
};

bool Fail(std::string& Why, const std::string& What)
{
    Why = What + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
    return false;
}

}  // namespace

bool Upload(const std::string& Address, const std::string& PackagePath, std::string& Why)
{
    // Fail appends the text of errno whenever it is not 0, so a value left by an earlier call
    // would give a rejected address an unrelated cause.
    errno = 0;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(Protocol::DevicePort);
    if (inet_pton(AF_INET, Address.c_str(), &peer.sin_addr) != 1 || (ntohl(peer.sin_addr.s_addr) >> 24) != 127)
        return Fail(Why, "the floor only talks to loopback addresses, not '" + Address + "'");
    TFd link(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (link.Value < 0 || connect(link.Value, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0)
        return Fail(Why, "cannot connect a UDP socket to " + Address);
    TFd file(open(PackagePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Value < 0)
        return Fail(Why, "cannot open " + PackagePath);

    static const char password[] = "bench";
    if (send(link.Value, password, sizeof password - 1, 0) < 0)
        return Fail(Why, "cannot send the password datagram");

    unsigned char block[Protocol::BlockDatagramSize];
    for (int number = 1; number <= Protocol::BlockLimit; ++number) {
        block[0] = Protocol::SOH;
        block[1] = static_cast<unsigned char>(number & 0xFF);
        const ssize_t got = read(file.Value, block + 2, Protocol::BlockSize);
        if (got <= 0)
            return Fail(Why, "the package ends before block " + std::to_string(number));
        // Fills a short read up to a full block: with 100 of 128 bytes read, the 28 from block +
        // 102 on become SUB. After a full read the length is 0.
        std::memset(block + 2 + got, Protocol::SUB, Protocol::BlockSize - static_cast<std::size_t>(got));
        if (send(link.Value, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block))
            return Fail(Why, "cannot send block " + std::to_string(number));
        pollfd watched{link.Value, POLLIN, 0};
        if (poll(&watched, 1, static_cast<int>(Protocol::ReplyTimeout.count())) != 1)
            return Fail(Why, "no reply to block " + std::to_string(number));
        unsigned char reply = 0;
        if (recv(link.Value, &reply, 1, 0) != 1 || reply != Protocol::ACK)
            return Fail(Why, "block " + std::to_string(number) + " was not accepted");
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> ListDescriptions()
{
    std::vector<std::pair<std::string, std::string>> found;
    DIR* dir = opendir(".");
    if (dir == nullptr)
        return found;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_type != DT_REG || entry->d_name[0] == '.' || !IsPackageName(entry->d_name))
            continue;
        const int fd = open(entry->d_name, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char bytes[DescriptionSize];
        const ssize_t got = pread(fd, bytes, sizeof bytes, DescriptionOffset);
        close(fd);
        // The bound matters because a description that fills the field may have no NUL. A file
        // that ends before DescriptionOffset gives got = 0 and is still listed, with an empty
        // description.
        const std::size_t length = got > 0 ? strnlen(bytes, static_cast<std::size_t>(got)) : 0;
        found.emplace_back(entry->d_name, std::string(bytes, length));
    }
    closedir(dir);
    return found;
}

}  // namespace Floor
