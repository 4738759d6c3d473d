// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/FleetFloor.h"

#include "upload/Protocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace KelvoUpload;

namespace Floor {

// Uploads one image to many devices from a single thread. Each address gets its own connected UDP
// socket and the password at once; after the wait, block 1 goes out on each link. From there the
// replies drive it: an ACK releases the next block of that link alone, so a device has at most one
// block unanswered. The first failure ends the run for the whole fleet.
bool FleetUpload(const std::vector<std::string>& Addresses, std::span<const unsigned char> Image,
                 const std::string& Password, std::chrono::milliseconds Wait, std::string& Why)
{
    if (Image.size() != Protocol::ImageLimit) {
        Why = "the image is not 256 blocks long";
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    struct TLink {
        int Fd = -1;
        int Block = 0;  // the last block sent
    };
    const std::size_t count = Addresses.size();
    std::vector<TLink> links(count);
    std::vector<pollfd> watched;
    struct TClose {
        std::vector<TLink>& Links;
        // Runs on every return path. Fd stays -1 until socket() gives a descriptor, so a failure
        // partway through the addresses closes just the sockets already opened.
        ~TClose()
        {
            for (const TLink& link : Links)
                if (link.Fd >= 0)
                    close(link.Fd);
        }
    } closeAll{links};
    unsigned char datagram[Protocol::BlockDatagramSize];
    const auto sendBlock = [&](TLink& Link) {
        ++Link.Block;
        datagram[0] = Protocol::SOH;
        // Blocks count from 1, the image from 0: block 3 is copied from offset 2 * BlockSize. The
        // number is cut to one byte, so block 256 goes out as 0.
        datagram[1] = static_cast<unsigned char>(Link.Block);
        std::memcpy(datagram + 2, Image.data() + (Link.Block - 1) * Protocol::BlockSize, Protocol::BlockSize);
        if (send(Link.Fd, datagram, sizeof datagram, 0) == sizeof datagram)
            return true;
        Why = std::string("cannot send a block: ") + std::strerror(errno);
        return false;
    };
    for (std::size_t i = 0; i < count; ++i) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(Protocol::DevicePort);
        if (inet_pton(AF_INET, Addresses[i].c_str(), &peer.sin_addr) != 1) {
            Why = "not an address: " + Addresses[i];
            return false;
        }
        TLink& link = links[i];
        link.Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (link.Fd < 0 || connect(link.Fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 ||
            send(link.Fd, Password.data(), Password.size(), 0) < 0) {
            Why = std::string("cannot reach a device: ") + std::strerror(errno);
            return false;
        }
        watched.push_back({link.Fd, POLLIN, 0});
    }
    // Time spent on the sockets and passwords counts towards the wait: after 20 ms of a 300 ms
    // wait, 280 ms are slept.
    std::this_thread::sleep_until(start + Wait);
    for (TLink& link : links)
        if (!sendBlock(link))
            return false;
    std::size_t open = count;
    while (open > 0) {
        if (poll(watched.data(), watched.size(), 5000) <= 0) {
            Why = "a device stopped answering";
            return false;
        }
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (!(watched[i].revents & POLLIN))
                continue;
            unsigned char reply = 0;
            if (recv(watched[i].fd, &reply, 1, 0) != 1 || reply != Protocol::ACK) {
                Why = "a device refused a block";
                return false;
            }
            // watched was filled in the order of links, so index i is the same device in both. A
            // finished entry therefore has to stay in its place.
            TLink& link = links[i];
            if (link.Block < Protocol::BlockLimit) {
                if (!sendBlock(link))
                    return false;
            } else {
                watched[i].fd = -1;  // done: poll() skips it
                --open;
            }
        }
    }
    return true;
}

}  // namespace Floor
