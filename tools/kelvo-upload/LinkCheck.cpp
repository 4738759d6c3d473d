// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/LinkCheck.h"

#include "text/Json.h"
#include "text/Latin1.h"
#include "text/Terminal.h"


#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace KelvoUploadTool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t ReceiveRoom = 65536;
constexpr std::size_t EchoPayloadSize = 8;
// The array has one byte more than the payload for the closing zero; SendEcho copies only the
// eight characters.
constexpr const char EchoPayload[EchoPayloadSize + 1] = "kelvo-ck";
// With 150 targets the batches are 64, 64 and 22, with the waiting replies read after each, so
// they do not pile up in the receive buffer.
constexpr int EchoBatch = 64;                  // requests sent before the replies are read again
constexpr int EchoReceiveBuffer = 4 << 20;     // bytes asked for the replies

// A descriptor closed on every way out.
class TFd {
public:
    explicit TFd(int Fd = -1) : FFd(Fd) {}
    ~TFd() { Reset(-1); }
    // Takes ownership of Fd and closes the one held before; -1 just lets go.
    void Reset(int Fd)
    {
        if (FFd >= 0)
            close(FFd);
        FFd = Fd;
    }
    // A copy would close the same descriptor twice, the second time perhaps one that had been
    // opened anew under that number.
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }

private:
    int FFd;
};

std::string AddressText(const void* Bytes)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, Bytes, text, sizeof text);
    return text;
}

// The kernel's routing service, one request at a time.
class TNetlink {
public:
    bool Open()
    {
        FFd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (FFd < 0)
            return false;
        // nl_pid stays 0, which lets the kernel choose this socket's netlink address.
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // After a failure here the socket stays in FFd for the destructor to close, and errno is
        // still the one CheckLinks puts into its message.
        return bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    ~TNetlink()
    {
        if (FFd >= 0)
            close(FFd);
    }

    // Sends the request and hands each answering message to Take, until
    // the answer is complete. 0, or the kernel's negative error number.
    template <typename TTake>
    int Ask(nlmsghdr& Request, TTake&& Take)
    {
        // A fresh number for each request lets the loop below tell its own answers from what an
        // earlier request left in the socket, for example the rest of an answer that was abandoned
        // early.
        Request.nlmsg_seq = ++FSeq;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (sendto(FFd, &Request, Request.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            return -errno;
        // A dump brings many messages and ends with NLMSG_DONE; any other request here is answered
        // by a single message, so Ask returns after the first one taken. Waiting for NLMSG_DONE
        // there would block forever.
        const bool dump = (Request.nlmsg_flags & NLM_F_DUMP) != 0;
        std::vector<char> room(ReceiveRoom);
        while (true) {
            const ssize_t got = recv(FFd, room.data(), room.size(), 0);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return -errno;
            }
            // The messages of this datagram, each whole and aligned (the
            // kernel's NLMSG_OK and NLMSG_NEXT, without their mixed signs).
            std::size_t left = static_cast<std::size_t>(got);
            for (const char* at = room.data(); left >= sizeof(nlmsghdr);) {
                const auto* message = reinterpret_cast<const nlmsghdr*>(at);
                // A length shorter than the header would stop the walk from advancing, and one
                // beyond the bytes left would read past the datagram; either drops the rest of
                // this datagram and receives the next.
                if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > left)
                    break;
                // Messages start on 4-byte boundaries, so a length of 29 moves on by 32. The last
                // one may come without its padding, and the minimum keeps left from wrapping below
                // zero.
                const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(message->nlmsg_len), left);
                at += step;
                left -= step;
                if (message->nlmsg_seq != FSeq)
                    continue;
                if (message->nlmsg_type == NLMSG_DONE)
                    return 0;
                // The kernel reports a refusal this way, with a negative errno value; for a route
                // request that is how "no route" arrives, and RouteTo turns it into an empty
                // result.
                if (message->nlmsg_type == NLMSG_ERROR) {
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                    return error->error;
                }
                Take(*message);
                if (!dump)
                    return 0;
            }
        }
    }

private:
    int FFd = -1;
    std::uint32_t FSeq = 0;
};

// Room for a header, one of four fixed parts and the attributes. The fixed parts differ in size,
// so the first attribute goes where nlmsg_len says, which may lie before the Attributes field.
struct TRequest {
    nlmsghdr Header;
    union {
        rtmsg Route;
        ifinfomsg Link;
        ifaddrmsg Address;
        ndmsg Neighbour;
    };
    char Attributes[64];
};

// Appends one attribute at the aligned end of the message and moves that end. For a route request
// nlmsg_len is 16 + 12 = 28: the attribute starts at byte 28, has rta_len 4 + 4 = 8 for an IPv4
// address, and leaves nlmsg_len at 36. The caller must keep the total within TRequest.
void AddAttribute(TRequest& Request, unsigned short Type, const void* Data, std::size_t Len)
{
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&Request) + NLMSG_ALIGN(Request.Header.nlmsg_len));
    attribute->rta_type = Type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(Len));
    std::memcpy(RTA_DATA(attribute), Data, Len);
    Request.Header.nlmsg_len = NLMSG_ALIGN(Request.Header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

// Each attribute of a message whose fixed part is Fixed bytes.
template <typename TTake>
void Attributes(const nlmsghdr& Message, std::size_t Fixed, TTake&& Take)
{
    // Signed on purpose: a message shorter than its fixed part gives a negative rest, which RTA_OK
    // rejects, where an unsigned one would become huge. RTA_NEXT lowers it by each attribute's
    // aligned length.
    int left = static_cast<int>(Message.nlmsg_len) - static_cast<int>(NLMSG_LENGTH(Fixed));
    for (auto* attribute = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(&Message)) + NLMSG_ALIGN(Fixed));
         RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left))
        Take(attribute->rta_type, RTA_DATA(attribute), RTA_PAYLOAD(attribute));
}

// The zeroed request covers the header and fixed part only; callers fill in the fixed part, and
// AddAttribute lengthens the message afterwards.
TRequest NewRequest(unsigned short Type, unsigned short Flags, std::size_t Fixed)
{
    TRequest request{};
    request.Header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(Fixed));
    request.Header.nlmsg_type = Type;
    request.Header.nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | Flags);
    return request;
}

struct TRoute {
    int Interface = 0;
    std::optional<in_addr> Gateway;
    std::optional<in_addr> Source;
};

// The route the kernel would take to Device: none for no route (or one
// that only refuses).
std::optional<TRoute> RouteTo(TNetlink& Link, in_addr Device)
{
    TRequest request = NewRequest(RTM_GETROUTE, 0, sizeof(rtmsg));
    request.Route.rtm_family = AF_INET;
    // All 32 bits count: the question is about this one host, not about a network.
    request.Route.rtm_dst_len = 32;
    AddAttribute(request, RTA_DST, &Device, sizeof Device);
    std::optional<TRoute> found;
    const int status = Link.Ask(request.Header, [&](const nlmsghdr& Message) {
        if (Message.nlmsg_type != RTM_NEWROUTE)
            return;
        const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&Message));
        // Blackhole, unreachable and prohibit routes are answers too, but lead nowhere. RTN_LOCAL
        // stays in, so one of this machine's own addresses counts as routed.
        if (route->rtm_type != RTN_UNICAST && route->rtm_type != RTN_LOCAL)
            return;
        TRoute taken;
        Attributes(Message, sizeof(rtmsg), [&](unsigned short Type, const void* Data, std::size_t Len) {
            in_addr address{};
            // Copied rather than read through a cast pointer, since attribute data is only
            // promised 4-byte alignment; the length tests below decide whether the copy is used.
            if (Len >= sizeof address)
                std::memcpy(&address, Data, sizeof address);
            if (Type == RTA_OIF && Len >= sizeof(int))
                std::memcpy(&taken.Interface, Data, sizeof(int));
            else if (Type == RTA_GATEWAY && Len >= sizeof address)
                taken.Gateway = address;
            else if (Type == RTA_PREFSRC && Len >= sizeof address)
                taken.Source = address;
        });
        found = taken;
    });
    return status == 0 ? found : std::nullopt;
}

struct TInterface {
    std::string Name;
    bool Up = false;
    bool Carrier = false;
};

std::optional<TInterface> InterfaceOf(TNetlink& Link, int Index)
{
    TRequest request = NewRequest(RTM_GETLINK, 0, sizeof(ifinfomsg));
    request.Link.ifi_family = AF_UNSPEC;
    request.Link.ifi_index = Index;
    std::optional<TInterface> found;
    Link.Ask(request.Header, [&](const nlmsghdr& Message) {
        if (Message.nlmsg_type != RTM_NEWLINK)
            return;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&Message));
        TInterface taken;
        // IFF_UP is the administrative state, what "ip link set up" changes; it says nothing about
        // a cable.
        taken.Up = (info->ifi_flags & IFF_UP) != 0;
        // A first value, kept only if the message has no IFLA_CARRIER attribute; that one replaces
        // it below.
        taken.Carrier = (info->ifi_flags & IFF_RUNNING) != 0;
        Attributes(Message, sizeof(ifinfomsg), [&](unsigned short Type, const void* Data, std::size_t Len) {
            if (Type == IFLA_CARRIER && Len >= 1)
                taken.Carrier = *static_cast<const unsigned char*>(Data) != 0;
            else if (Type == IFLA_IFNAME)
                taken.Name.assign(static_cast<const char*>(Data), strnlen(static_cast<const char*>(Data), Len));
        });
        found = taken;
    });
    return found;
}

// The interface one of whose IPv4 networks holds Device (its routes are
// gone while it is down): 0 for none.
int InterfaceHolding(TNetlink& Link, in_addr Device)
{
    // The whole address list is dumped and searched here. Once a network has matched, the callback
    // ignores the later messages, but Ask still reads them up to the end of the dump.
    TRequest request = NewRequest(RTM_GETADDR, NLM_F_DUMP, sizeof(ifaddrmsg));
    request.Address.ifa_family = AF_INET;
    int found = 0;
    Link.Ask(request.Header, [&](const nlmsghdr& Message) {
        if (Message.nlmsg_type != RTM_NEWADDR || found != 0)
            return;
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&Message));
        // A prefix length of 0 would give an empty mask, and then every device would match.
        if (info->ifa_family != AF_INET || info->ifa_prefixlen == 0)
            return;
        const std::uint32_t mask = info->ifa_prefixlen >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> info->ifa_prefixlen);
        Attributes(Message, sizeof(ifaddrmsg), [&](unsigned short Type, const void* Data, std::size_t Len) {
            // On a point-to-point link IFA_LOCAL is this end and IFA_ADDRESS the peer; on other
            // links both usually name the interface's own address. A match with either will do.
            if ((Type != IFA_LOCAL && Type != IFA_ADDRESS) || Len < 4)
                return;
            std::uint32_t own = 0;
            std::memcpy(&own, Data, 4);
            // Both sides go to host order first, because the mask is built with its network bits
            // at the top.
            if ((ntohl(own) & mask) == (ntohl(Device.s_addr) & mask))
                found = static_cast<int>(info->ifa_index);
        });
    });
    return found;
}

// The hardware addresses the neighbour table holds, by interface and IPv4
// address (network byte order), for the entries that resolved (one still
// being resolved, or failed, has none).
using TNeighbours = std::map<std::pair<int, std::uint32_t>, std::string>;

TNeighbours Neighbours(TNetlink& Link)
{
    TRequest request = NewRequest(RTM_GETNEIGH, NLM_F_DUMP, sizeof(ndmsg));
    request.Neighbour.ndm_family = AF_INET;
    TNeighbours found;
    Link.Ask(request.Header, [&](const nlmsghdr& Message) {
        if (Message.nlmsg_type != RTM_NEWNEIGH)
            return;
        const auto* info = static_cast<const ndmsg*>(NLMSG_DATA(&Message));
        // Entries that are stale or being probed still carry the last known hardware address, so
        // they count; NUD_INCOMPLETE and NUD_FAILED do not.
        constexpr int Resolved = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;
        if ((info->ndm_state & Resolved) == 0)
            return;
        std::optional<std::uint32_t> address;
        std::string hardware;
        Attributes(Message, sizeof(ndmsg), [&](unsigned short Type, const void* Data, std::size_t Len) {
            // The address stays in network byte order, as in in_addr, so that CheckLinks can look
            // it up by s_addr without converting.
            if (Type == NDA_DST && Len == sizeof(std::uint32_t)) {
                std::uint32_t value = 0;
                std::memcpy(&value, Data, sizeof value);
                address = value;
            } else if (Type == NDA_LLADDR && Len > 0) {
                const auto* bytes = static_cast<const unsigned char*>(Data);
                for (std::size_t i = 0; i < Len; ++i) {
                    // Room for a colon, two hex digits and the closing zero. Six bytes give text
                    // such as 02:00:00:00:00:01.
                    char part[4];
                    std::snprintf(part, sizeof part, i == 0 ? "%02x" : ":%02x", bytes[i]);
                    hardware += part;
                }
            }
        });
        // An entry needs both attributes, and they may come in either order, so it is stored only
        // after the whole message has been read.
        if (address && !hardware.empty())
            found[{info->ndm_ifindex, *address}] = hardware;
    });
    return found;
}

// The Internet checksum: the ones' complement sum of big-endian 16-bit words, inverted. Bytes 08
// 00 FF FF add up to 0x107FF; the carry folds in to give 0x0800, and the result is 0xF7FF. The
// packet's checksum field must be zero while this runs.
std::uint16_t Checksum(const unsigned char* Data, std::size_t Len)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < Len; i += 2)
        sum += static_cast<std::uint32_t>(Data[i] << 8 | Data[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (Len % 2 != 0)
        sum += static_cast<std::uint32_t>(Data[Len - 1] << 8);
    // One fold can produce another carry, hence a loop rather than a single step.
    while (sum >> 16 != 0)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// The echo socket: a ping socket where net.ipv4.ping_group_range lets this
// user open one, else a raw socket (root, or CAP_NET_RAW).
struct TEchoSocket {
    TFd Fd;
    bool Raw = false;
};

std::unique_ptr<TEchoSocket> OpenEchoSocket()
{
    // On the heap because TFd cannot be copied or moved, and a null pointer can then say that
    // neither kind of socket was allowed.
    auto echo = std::make_unique<TEchoSocket>();
    const int ping = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (ping >= 0) {
        echo->Fd.Reset(ping);
    } else {
        echo->Fd.Reset(socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
        // Raw changes how replies are read: EchoReplyFrom must then skip the IP header and compare
        // the identifier itself.
        echo->Raw = true;
    }
    if (echo->Fd.Get() < 0)
        return nullptr;
    // Room for the replies of many devices at once (the kernel may give
    // less; the loop below reads as it sends).
    const int room = EchoReceiveBuffer;
    setsockopt(echo->Fd.Get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    return echo;
}

bool SendEcho(const TEchoSocket& Echo, std::uint16_t Ident, std::size_t Index, in_addr Target)
{
    unsigned char packet[sizeof(icmphdr) + EchoPayloadSize] = {};
    auto* header = reinterpret_cast<icmphdr*>(packet);
    header->type = ICMP_ECHO;
    // On a ping socket the kernel puts its own identifier here, so Ident matters only for a raw
    // socket.
    header->un.echo.id = htons(Ident);
    // Wraps after 65536 targets without harm, because replies are matched by source address and
    // not by sequence number.
    header->un.echo.sequence = htons(static_cast<std::uint16_t>(Index & 0xFFFF));
    std::memcpy(packet + sizeof(icmphdr), EchoPayload, EchoPayloadSize);
    // Comes last, since it covers the header fields and the payload; the zeroed packet supplies
    // the empty checksum field. Checksum returns a host-order number, hence htons.
    header->checksum = htons(Checksum(packet, sizeof packet));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = Target;
    ssize_t sent;
    do
        sent = sendto(Echo.Fd.Get(), packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    while (sent < 0 && errno == EINTR);
    // On false, errno is still that of sendto; Echo reads it at once to choose between trying
    // again and moving on.
    return sent >= 0;
}

// The source of the echo reply in Data, when it is one of ours.
std::optional<std::uint32_t> EchoReplyFrom(const TEchoSocket& Echo, std::uint16_t Ident, const unsigned char* Data,
                                           std::size_t Len, const sockaddr_in& From)
{
    std::size_t offset = 0;
    if (Echo.Raw) {
        if (Len < sizeof(iphdr))
            return std::nullopt;
        // The header length field counts 4-byte words: the usual 5 gives 20 bytes, so a raw reply
        // must have at least 28 to hold the ICMP header as well. A ping socket delivers no IP
        // header and the offset stays 0.
        offset = static_cast<std::size_t>(reinterpret_cast<const iphdr*>(Data)->ihl) * 4;
    }
    if (Len < offset + sizeof(icmphdr))
        return std::nullopt;
    const auto* reply = reinterpret_cast<const icmphdr*>(Data + offset);
    // A ping socket gets only its own replies; a raw one sees all ICMP of
    // the host, its own requests on loopback included.
    if (reply->type != ICMP_ECHOREPLY || (Echo.Raw && ntohs(reply->un.echo.id) != Ident))
        return std::nullopt;
    return From.sin_addr.s_addr;
}

// One echo request to each of Targets, sent as fast as the socket takes
// them while the replies are read, then the replies for up to EchoWait
// after the last request: for each target, whether it answered. None when
// no ICMP socket could be had at all.
std::optional<std::vector<bool>> Echo(const std::vector<in_addr>& Targets)
{
    const std::unique_ptr<TEchoSocket> echo = OpenEchoSocket();
    if (!echo)
        return std::nullopt;
    const int fd = echo->Fd.Get();
    const std::uint16_t ident = static_cast<std::uint16_t>(getpid() & 0xFFFF);
    // Requests sent and not yet answered, from address to index in Targets. The loop ends early
    // once this is empty and nothing is left to send.
    std::map<std::uint32_t, std::size_t> waiting;
    std::vector<bool> answered(Targets.size(), false);
    std::vector<unsigned char> room(ReceiveRoom);
    std::size_t next = 0;
    Clock::time_point deadline = Clock::now() + EchoWait;
    while (next < Targets.size() || !waiting.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Targets still in waiting when time runs out keep their false in answered.
        if (left <= 0)
            break;
        // POLLOUT is asked for only while targets remain; the socket is nearly always writable, so
        // poll would otherwise return at once and the wait for replies would spin.
        pollfd watched{fd, static_cast<short>(POLLIN | (next < Targets.size() ? POLLOUT : 0)), 0};
        // The count was cut down to whole milliseconds, so 12.7 ms left is 12; the extra one makes
        // poll sleep past the deadline instead of waking just short of it. After a signal revents
        // is still 0, and the loop goes round again.
        if (poll(&watched, 1, static_cast<int>(left) + 1) < 0 && errno != EINTR)
            break;
        if ((watched.revents & POLLOUT) != 0) {
            for (int sent = 0; sent < EchoBatch && next < Targets.size(); ++sent, ++next) {
                // Any other send error, such as an unreachable host, skips this target: it never
                // enters waiting, so it is not waited for and counts as unanswered.
                if (SendEcho(*echo, ident, next, Targets[next]))
                    waiting[Targets[next].s_addr] = next;
                else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
                    break;  // the same target again once the socket takes more
            }
            // The wait counts from the latest batch, so the devices asked last get as long as the
            // first ones.
            deadline = Clock::now() + EchoWait;
        }
        // Empties the socket: it is non-blocking, so recvfrom fails as soon as nothing is queued,
        // and that ends the loop.
        while (true) {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t got = recvfrom(fd, room.data(), room.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (got < 0)
                break;
            const std::optional<std::uint32_t> source =
                EchoReplyFrom(*echo, ident, room.data(), static_cast<std::size_t>(got), from);
            if (!source)
                continue;
            const auto target = waiting.find(*source);
            // A second reply from the same address, or one from a host not asked, finds no entry
            // and is ignored.
            if (target == waiting.end())
                continue;
            answered[target->second] = true;
            waiting.erase(target);
        }
    }
    return answered;
}

std::string Quote(const std::string& Text) { return KelvoText::JsonQuoteUtf8(Text); }
// Empty text means "not known" in TLinkCheck, which JSON shows as null rather than as an empty
// string.
std::string OrNull(const std::string& Text) { return Text.empty() ? "null" : Quote(Text); }
std::string OrNull(const std::optional<bool>& Value) { return !Value ? "null" : *Value ? "true" : "false"; }

// Picks the verdict from the first obstacle on the way out, nearest first. CheckLinks probes only
// devices that get past the first three tests, so the branches from Echo on always speak of a
// probe that was at least attempted.
void Judge(TLinkCheck& Check)
{
    const std::string& name = Check.Interface;
    // Tested before the route because a downed interface loses its routes: the device would
    // otherwise be reported as "no route", hiding the cause. An unknown state, with no interface
    // found, passes on to the next test.
    if (Check.Up && !*Check.Up) {
        Check.Verdict = TLinkVerdict::InterfaceDown;
        Check.Hint = "the interface " + name + " is down: bring it up (ip link set " + name +
                     " up) or let the network manager do it";
    } else if (!Check.Routed) {
        Check.Verdict = TLinkVerdict::NoRoute;
        Check.Hint = "no route to " + Check.Device +
                     ": no interface's network holds it and no gateway leads there; check the address, or give an "
                     "interface an address on the device's network";
    } else if (Check.Carrier && !*Check.Carrier) {
        Check.Verdict = TLinkVerdict::NoCarrier;
        Check.Hint = "the interface " + name + " has no carrier: check the cable, the switch port and the device's power";
    } else if (Check.Echo) {
        Check.Verdict = TLinkVerdict::Reachable;
    } else if (Check.EchoRefused) {
        Check.Verdict = TLinkVerdict::NoAnswer;
        Check.Hint = "no echo request could be sent: this user may open neither a ping socket "
                     "(sysctl net.ipv4.ping_group_range) nor a raw one (root); the route and the interface are fine";
    } else {
        // The neighbour table may remember a device that has just gone: its
        // entry tells only what to look at, never that the device is there.
        Check.Verdict = TLinkVerdict::NoAnswer;
        // Behind a gateway the neighbour table holds only the gateway's hardware address, so it
        // can say nothing about the device and the hint does not use it.
        if (!Check.OnLink)
            Check.Hint = "no answer through the gateway " + Check.Gateway +
                         ": the device, or a firewall on the way, does not answer; check the address";
        else if (Check.HardwareAddress.empty())
            Check.Hint = "nothing on " + name + " answers for " + Check.Device +
                         " (its hardware address does not resolve): no such host there; check the address, and "
                         "that the device is on and in its loader";
        else
            Check.Hint = "no echo reply, though " + name + " knows a hardware address for " + Check.Device +
                         ": a device that ignores echo requests, a firewall, or one that has just gone";
    }
}

}  // namespace

const char* VerdictName(TLinkVerdict Verdict)
{
    switch (Verdict) {
    case TLinkVerdict::NoRoute: return "no-route";
    case TLinkVerdict::InterfaceDown: return "interface-down";
    case TLinkVerdict::NoCarrier: return "no-carrier";
    case TLinkVerdict::NoAnswer: return "no-answer";
    case TLinkVerdict::Reachable: return "reachable";
    }
    return "no-route";
}

// Works in three passes: route and interface for each device, one shared echo round for those
// whose path looks usable, then the neighbour table and the verdicts. Results keep the order of
// Devices. When netlink cannot be opened, the list is empty and Why holds the reason; otherwise
// Why is left as it was.
std::vector<TLinkCheck> CheckLinks(const std::vector<std::string>& Devices, std::string& Why)
{
    TNetlink link;
    if (!link.Open()) {
        Why = std::string("cannot ask the kernel for routes (netlink): ") + std::strerror(errno);
        return {};
    }
    std::vector<TLinkCheck> checks(Devices.size());
    std::vector<in_addr> addresses(Devices.size());
    std::vector<int> interfaces(Devices.size(), 0);
    std::vector<in_addr> targets;
    // Maps a position in targets back to its device: if only devices 0 and 2 are probed, probed is
    // {0, 2} and the second answer belongs to checks[2].
    std::vector<std::size_t> probed;
    for (std::size_t i = 0; i < Devices.size(); ++i) {
        TLinkCheck& check = checks[i];
        check.Device = Devices[i];
        inet_pton(AF_INET, Devices[i].c_str(), &addresses[i]);
        const std::optional<TRoute> route = RouteTo(link, addresses[i]);
        check.Routed = route.has_value();
        // Without a route the interface is looked up by its networks instead, so that Judge can
        // tell a downed interface from an address nobody here can reach.
        interfaces[i] = route ? route->Interface : InterfaceHolding(link, addresses[i]);
        if (route) {
            check.OnLink = !route->Gateway;
            if (route->Gateway)
                check.Gateway = AddressText(&*route->Gateway);
            if (route->Source)
                check.Source = AddressText(&*route->Source);
        }
        if (interfaces[i] != 0)
            if (const std::optional<TInterface> device = InterfaceOf(link, interfaces[i])) {
                check.Interface = device->Name;
                check.Up = device->Up;
                check.Carrier = device->Carrier;
            }
        // An unknown state counts as good: only a definite "down" or "no carrier" keeps a device
        // from being probed.
        if (check.Routed && check.Up.value_or(true) && check.Carrier.value_or(true)) {
            targets.push_back(addresses[i]);
            probed.push_back(i);
        }
    }
    const std::optional<std::vector<bool>> answers = Echo(targets);
    // Read after the echo round, because sending the requests is what makes the kernel resolve
    // hardware addresses; read earlier, a device not contacted lately would seem unresolved.
    const TNeighbours neighbours = Neighbours(link);
    for (std::size_t k = 0; k < probed.size(); ++k) {
        TLinkCheck& check = checks[probed[k]];
        // With no socket there is no list, so Echo is false and EchoRefused tells that apart from
        // silence.
        check.Echo = answers && (*answers)[k];
        check.EchoRefused = !answers;
        // For a device behind a gateway, the table is searched for the gateway, the only neighbour
        // the packets are handed to.
        in_addr neighbour = addresses[probed[k]];
        if (!check.OnLink)
            inet_pton(AF_INET, check.Gateway.c_str(), &neighbour);
        const auto known = neighbours.find({interfaces[probed[k]], neighbour.s_addr});
        if (known != neighbours.end())
            check.HardwareAddress = known->second;
    }
    for (TLinkCheck& check : checks)
        Judge(check);
    return checks;
}

std::string CheckTable(const std::vector<TLinkCheck>& Checks)
{
    std::string out;
    // A longer row is cut to 255 characters by snprintf; hints are added as strings and keep their
    // full length.
    char line[256];
    std::snprintf(line, sizeof line, "%-15s  %-14s  %-12s  %-15s  %-15s  %-10s  %s", "DEVICE", "VERDICT",
                  "INTERFACE", "SOURCE", "ROUTE", "LINK", "ECHO");
    out += std::string(line) + "\n";
    int reachable = 0;
    for (const TLinkCheck& check : Checks) {
        const std::string route = !check.Routed ? "none" : check.OnLink ? "on-link" : "via " + check.Gateway;
        // A dash means that no interface was found. An interface that is up with an unknown
        // carrier shows as "up", as CheckLinks treats it.
        const std::string state = !check.Up ? "-" : !*check.Up ? "down" : check.Carrier.value_or(true) ? "up" : "no-carrier";
        std::snprintf(line, sizeof line, "%-15s  %-14s  %-12s  %-15s  %-15s  %-10s  %s", check.Device.c_str(),
                      VerdictName(check.Verdict), check.Interface.empty() ? "-" : check.Interface.c_str(),
                      check.Source.empty() ? "-" : check.Source.c_str(), route.c_str(), state.c_str(),
                      check.Echo ? "answered" : "-");
        // An interface's name is the kernel's bytes: nothing of it moves the
        // cursor.
        out += KelvoText::ForTerminal(KelvoText::FromUtf8(line)) + "\n";
        if (!check.Hint.empty())
            out += "                 hint: " + KelvoText::ForTerminal(KelvoText::FromUtf8(check.Hint)) + "\n";
        // The comparison adds 1 or 0.
        reachable += check.Verdict == TLinkVerdict::Reachable;
    }
    out += std::to_string(Checks.size()) + (Checks.size() == 1 ? " device: " : " devices: ") +
           std::to_string(reachable) + " reachable. Nothing was sent to port 9933.\n";
    return out;
}

// Gives one JSON object per line, one for each check and then a summary. ExitStatus is only
// reported here; the caller decides it.
std::string CheckJson(const std::vector<TLinkCheck>& Checks, int ExitStatus)
{
    std::string out;
    int reachable = 0;
    for (const TLinkCheck& check : Checks) {
        // The empty text for an unrouted device becomes null through OrNull.
        const std::string route = !check.Routed ? "" : check.OnLink ? "on-link" : "gateway";
        out += "{\"event\":\"check\",\"device\":" + Quote(check.Device) + ",\"route\":" + OrNull(route) +
               ",\"interface\":" + OrNull(check.Interface) + ",\"source\":" + OrNull(check.Source) +
               ",\"gateway\":" + OrNull(check.Gateway) + ",\"up\":" + OrNull(check.Up) +
               ",\"carrier\":" + OrNull(check.Carrier) + ",\"echo\":" + (check.Echo ? "true" : "false") +
               ",\"hardware_address\":" + OrNull(check.HardwareAddress) + ",\"verdict\":\"" +
               VerdictName(check.Verdict) + "\",\"hint\":" + OrNull(check.Hint) + "}\n";
        reachable += check.Verdict == TLinkVerdict::Reachable;
    }
    out += "{\"event\":\"summary\",\"devices\":" + std::to_string(Checks.size()) +
           ",\"reachable\":" + std::to_string(reachable) + ",\"exit\":" + std::to_string(ExitStatus) + "}\n";
    return out;
}

}  // namespace KelvoUploadTool
