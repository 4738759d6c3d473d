// SPDX-License-Identifier: GPL-3.0-or-later
#include "fakedevice/ArrivalStamps.h"

#include "platform/posix/Sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ArrivalStamps {

namespace {

using namespace std::chrono_literals;

// How long the kernel may take to begin stamping, on a slow and busy machine
// (a few milliseconds on an idle one).
constexpr auto SwitchLimit = 10s;
// How long a datagram to one's own address may take to come back.
constexpr int EchoLimitMs = 1000;

std::runtime_error Failure(const std::string& Address, const std::string& Why)
{
    return std::runtime_error("cannot make sure that the kernel stamps datagrams as they arrive at " + Address +
                              ": " + Why);
}

// A socket on Address that asks for stamps and has seen a datagram stamped
// as it arrived; throws when it could not see one.
int ProvenSocket(in_addr Address)
{
    const std::string text = Sockets::AddressText(Address.s_addr);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        throw Failure(text, std::string("cannot make a UDP socket: ") + std::strerror(errno));
    const auto fail = [&](const std::string& Why) {
        close(fd);
        return Failure(text, Why);
    };
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr = Address;
    socklen_t size = sizeof self;
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &size) != 0)
        throw fail(std::strerror(errno));

    const auto limit = std::chrono::steady_clock::now() + SwitchLimit;
    while (true) {
        const unsigned char probe = 0;
        if (sendto(fd, &probe, 1, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 1)
            throw fail(std::string("cannot send a datagram to itself: ") + std::strerror(errno));
        // Once the datagram is waiting it has arrived: a stamp of its
        // arrival lies before the clock is read here, a stamp of its reading
        // after.
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, EchoLimitMs) != 1)
            throw fail("a datagram it sent to itself did not come back within 1 s (is the loopback interface down?)");
        const auto beforeRead = std::chrono::system_clock::now();
        unsigned char byte = 0;
        iovec part{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(fd, &message, MSG_DONTWAIT) != 1)
            throw fail(std::string("cannot read back its own datagram: ") + std::strerror(errno));
        const auto stamp = Of(message);
        if (!stamp)
            throw fail("the kernel gave no stamp");
        if (*stamp < beforeRead)
            return fd;
        if (std::chrono::steady_clock::now() > limit)
            throw fail("the kernel still stamps each datagram when it is read, after 10 s");
        std::this_thread::sleep_for(1ms);
    }
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> Of(msghdr& Message)
{
    for (cmsghdr* item = CMSG_FIRSTHDR(&Message); item != nullptr; item = CMSG_NXTHDR(&Message, item)) {
        if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(item), sizeof stamp);
            return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
        }
    }
    return std::nullopt;
}

void MakeSure(in_addr Address)
{
    static std::mutex guard;
    static int held = -1;  // kept open until the process ends
    std::lock_guard lock(guard);
    if (held < 0)
        held = ProvenSocket(Address);
}

}  // namespace ArrivalStamps
