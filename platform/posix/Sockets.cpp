// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/posix/Sockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Sockets {

std::optional<unsigned> ParseAddress(std::string_view Text)
{
    constexpr std::size_t LongestText = 15;  // 255.255.255.255
    if (Text.empty() || Text.size() > LongestText)
        return std::nullopt;
    const std::string text(Text);  // NUL-terminated, and a NUL inside fails the parse
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1 || text.size() != std::strlen(text.c_str()))
        return std::nullopt;
    return parsed.s_addr;
}

std::string AddressText(unsigned Address)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = Address;
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

namespace {
constexpr unsigned LoopbackBroadcast = 0x7FFFFFFFu;  // 127.255.255.255
}  // namespace

TAddressKind AddressKind(unsigned Address)
{
    const unsigned host = ntohl(Address);
    constexpr unsigned FourBits = 0xF0000000u;
    if (host == INADDR_ANY)
        return TAddressKind::Unspecified;
    if (host == INADDR_BROADCAST || host == LoopbackBroadcast)
        return TAddressKind::Broadcast;
    if ((host & FourBits) == 0xE0000000u)
        return TAddressKind::Multicast;
    if ((host & FourBits) == FourBits)
        return TAddressKind::Reserved;
    return TAddressKind::Device;
}

bool IsDeviceAddress(unsigned Address) { return AddressKind(Address) == TAddressKind::Device; }

bool ResolvePort(const std::string& Text, unsigned short& Port)
{
    if (Text.empty()) {
        Port = 0;
        return true;
    }
    if (Text.find('\0') != std::string::npos)
        return false;
    // A service name holds at least one letter (RFC 6335, section 5.1), so a
    // text of digits alone names none: it is read as a number without a
    // look-up, which would cost a read of the services database per link.
    const bool digitsOnly = std::all_of(Text.begin(), Text.end(), [](char c) { return c >= '0' && c <= '9'; });
    servent entry{};
    servent* found = nullptr;
    char scratch[1024];
    if (!digitsOnly && getservbyname_r(Text.c_str(), nullptr, &entry, scratch, sizeof scratch, &found) == 0 &&
        found != nullptr) {
        Port = ntohs(static_cast<unsigned short>(found->s_port));
        return true;
    }
    unsigned value = 0;
    const char* last = Text.data() + Text.size();
    auto [end, ec] = std::from_chars(Text.data(), last, value);
    if (ec != std::errc() || end != last || value > 65535)
        return false;
    Port = static_cast<unsigned short>(value);
    return true;
}

}  // namespace Sockets

TUdpSocket::TUdpSocket() = default;

TUdpSocket::~TUdpSocket()
{
    // The owner may be half destroyed already: no notification from here.
    OnError = nullptr;
    OnReceive = nullptr;
    Close();
}

void TUdpSocket::Error(int Code)
{
    if (OnError)
        OnError(*this, Code);
}

void TUdpSocket::BeginLoading() { FLoading = true; }

void TUdpSocket::EndLoading()
{
    FLoading = false;
    if (FStoredActive)
        SetActive(true);
}

void TUdpSocket::SetLocalHost(const std::string& Value) { FLocalHost = Value; }

void TUdpSocket::ChangeSetting(std::string& Setting, const std::string& Value)
{
    if (Value == Setting)
        return;
    if (!FLoading)
        Close();
    Setting = Value;
}

void TUdpSocket::SetLocalPort(const std::string& Value) { ChangeSetting(FLocalPort, Value); }

void TUdpSocket::SetRemoteAddress(const std::optional<unsigned>& Value)
{
    if (Value == FRemoteAddress)
        return;
    if (!FLoading)
        Close();
    FRemoteAddress = Value;
    FRemoteHost = Value ? Sockets::AddressText(*Value) : std::string();
}

void TUdpSocket::SetRemoteHost(const std::string& Value) { SetRemoteAddress(Sockets::ParseAddress(Value)); }

void TUdpSocket::SetRemotePort(const std::string& Value) { ChangeSetting(FRemotePort, Value); }

bool TUdpSocket::Active() const { return FLoading ? FStoredActive : FHandle >= 0; }

void TUdpSocket::SetActive(bool Value)
{
    FStoredActive = Value;
    if (FLoading)
        return;
    if (Value) {
        if (FHandle < 0)
            Open();
    } else {
        Close();
    }
}

void TUdpSocket::Open()
{
    if (FHandle < 0) {
        FHandle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (FHandle < 0) {
            Error(errno);
            return;
        }
        FStalled = false;
    }
    if (!FConnected)
        FConnected = Connect();
}

bool TUdpSocket::Connect()
{
    unsigned short port = 0;
    // Only one device is ever addressed: what is no single device's address
    // is refused like a text that cannot be made out, with the error
    // "destination address required", before anything could be sent.
    if (!FRemoteAddress || !Sockets::ResolvePort(FRemotePort, port) || !Sockets::IsDeviceAddress(*FRemoteAddress) ||
        port == 0) {
        Error(EDESTADDRREQ);
        return false;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = *FRemoteAddress;
    peer.sin_port = htons(port);
    if (connect(FHandle, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        Error(errno);
        return false;
    }
    return true;
}

void TUdpSocket::Close()
{
    if (FConnected) {
        if (shutdown(FHandle, SHUT_RDWR) != 0)
            Error(errno);
        FConnected = false;
    }
    if (FHandle >= 0) {
        const int handle = FHandle;
        FHandle = -1;
        FStalled = false;
        Release();
        if (close(handle) != 0)
            Error(errno);
    }
}

bool TUdpSocket::UsableBuffer(int Len)
{
    if (FHandle < 0) {
        Error(ENOTSOCK);
        return false;
    }
    if (Len < 0) {
        Error(EINVAL);
        return false;
    }
    return true;
}

int TUdpSocket::SendBuf(const void* Buf, int Len)
{
    if (!UsableBuffer(Len))
        return -1;
    ssize_t sent;
    do
        sent = send(FHandle, Buf, static_cast<size_t>(Len), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        Error(errno);
        return -1;
    }
    if (OnTraffic)
        OnTraffic(*this, true, static_cast<const char*>(Buf), static_cast<std::size_t>(sent));
    return static_cast<int>(sent);
}

namespace {

// Room for any UDP datagram over IPv4; one per thread, made on first use.
char* DatagramScratch()
{
    thread_local std::unique_ptr<char[]> scratch;
    if (!scratch)
        scratch = std::make_unique<char[]>(Sockets::LargestDatagram);
    return scratch.get();
}

}  // namespace

bool TUdpSocket::WaitForData(int TimeOutMs)
{
    FStalled = false;
    if (FHandle < 0)
        return false;
    if (!FHolding) {
        if (TimeOutMs > 0) {
            // With no time to wait the read below is the readiness test itself.
            pollfd watched{FHandle, POLLIN, 0};
            const int ready = poll(&watched, 1, TimeOutMs);
            if (ready < 0) {
                if (errno != EINTR)
                    Error(errno);
                return false;
            }
            if (ready == 0)
                return false;
        }
        if (!TakeFromKernel())
            return false;
    }
    if (FHeld.size() > 1) {
        FStalled = true;
        Error(EMSGSIZE);
        return false;
    }
    if (FHeld.empty()) {
        FStalled = true;
        return false;
    }
    return true;
}

bool TUdpSocket::TakeFromKernel()
{
    // The first datagram is taken out of the kernel's queue whole and held
    // here at the head of this socket's own queue: the receive that follows
    // then needs no second call into the kernel.
    char* scratch = DatagramScratch();
    ssize_t got;
    do
        got = recv(FHandle, scratch, Sockets::LargestDatagram, MSG_TRUNC | MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            Error(errno);
        return false;
    }
    FHeld.assign(scratch, std::min<std::size_t>(static_cast<std::size_t>(got), Sockets::LargestDatagram));
    FHolding = true;
    if (OnTraffic)
        OnTraffic(*this, false, FHeld.data(), FHeld.size());
    return true;
}

void TUdpSocket::Release()
{
    FHolding = false;
    FHeld.clear();
}

int TUdpSocket::ReceiveBuf(void* Buf, int Len)
{
    if (!UsableBuffer(Len))
        return -1;
    FStalled = false;
    std::size_t length;
    if (FHolding) {
        length = FHeld.size();
        if (length > 0 && length <= static_cast<std::size_t>(Len))
            std::memcpy(Buf, FHeld.data(), length);
        Release();
    } else {
        ssize_t got;
        do
            got = recv(FHandle, Buf, static_cast<size_t>(Len), MSG_TRUNC | MSG_DONTWAIT);
        while (got < 0 && errno == EINTR);
        if (got < 0) {
            Error(errno);
            return -1;
        }
        length = static_cast<std::size_t>(got);
        if (OnTraffic)
            OnTraffic(*this, false, static_cast<const char*>(Buf), std::min(length, static_cast<std::size_t>(Len)));
    }
    if (length > static_cast<std::size_t>(Len)) {
        Error(EMSGSIZE);
        return -1;
    }
    int count = static_cast<int>(length);
    if (OnReceive)
        OnReceive(*this, static_cast<char*>(Buf), count);
    return count;
}

int TUdpSocket::DiscardQueued()
{
    if (FHandle < 0)
        return 0;
    int dropped = FHolding ? 1 : 0;
    Release();
    FStalled = false;
    // A refusal the peer sent back waits as the socket's error, and a
    // receive would hand it over in place of a datagram: it stays for the
    // reply wait, which reports it as before.
    pollfd watched{FHandle, POLLIN, 0};
    if (poll(&watched, 1, 0) <= 0 || (watched.revents & POLLERR) != 0 || (watched.revents & POLLIN) == 0)
        return dropped;
    // Unread, unless the datagram is to be seen on its way.
    char* room = OnTraffic ? DatagramScratch() : nullptr;
    const std::size_t size = OnTraffic ? static_cast<std::size_t>(Sockets::LargestDatagram) : 0;
    while (true) {
        const ssize_t got = recv(FHandle, room, size, MSG_TRUNC | MSG_DONTWAIT);
        if (got >= 0) {
            ++dropped;
            if (OnTraffic)
                OnTraffic(*this, false, room, std::min(static_cast<std::size_t>(got), size));
        } else if (errno != EINTR) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                Error(errno);
            return dropped;
        }
    }
}
