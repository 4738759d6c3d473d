// SPDX-License-Identifier: GPL-3.0-or-later
// The UDP socket component against a plain peer socket on its own loopback
// address (127.0.4.x).
#include "platform/posix/Sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Whether the link's socket is connected to a peer, as the kernel has it.
bool Connected(const TUdpSocket& Link)
{
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // getpeername fails on a socket that has no peer, and a closed link is ruled out first by its
    // handle of -1.
    return Link.Handle() >= 0 && getpeername(Link.Handle(), reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

// The device end: a socket bound to Address:9933.
class TPeer {
public:
    // Throws when the address cannot be bound, for example while another socket holds the same
    // address and port. The tests therefore use different loopback addresses.
    explicit TPeer(const std::string& Address, unsigned short Port = 9933)
    {
        FFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(Port);
        inet_pton(AF_INET, Address.c_str(), &local.sin_addr);
        if (bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("cannot bind " + Address);
    }
    ~TPeer() { close(FFd); }

    // Waits up to a second for a datagram; nullopt when none came.
    std::optional<Bytes> Receive(int WaitMs = 1000)
    {
        // Splits milliseconds into seconds and microseconds: 1000 gives {1, 0} and 100 gives {0,
        // 100000}. WaitMs has to be above 0, because the kernel reads a limit of zero as no limit
        // at all.
        timeval limit{WaitMs / 1000, (WaitMs % 1000) * 1000};
        setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        Bytes buffer(2048);
        socklen_t size = sizeof FLastSender;
        // Records the sender as well, which is where Answer sends to. A Receive therefore has to
        // succeed before the first Answer.
        const ssize_t got = recvfrom(FFd, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&FLastSender), &size);
        // A count of 0 is an empty datagram and no failure; it comes back as empty Bytes, distinct
        // from nullopt.
        if (got < 0)
            return std::nullopt;
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }
    // Answers the sender of the last datagram.
    void Answer(const Bytes& Datagram)
    {
        sendto(FFd, Datagram.data(), Datagram.size(), 0, reinterpret_cast<sockaddr*>(&FLastSender),
               sizeof FLastSender);
    }

private:
    int FFd = -1;
    sockaddr_in FLastSender{};
};

// A socket connected to Address:9933 that records its notifications.
struct TLink {
    explicit TLink(const std::string& Address)
    {
        // The handlers are set before Open, because opening can already report an error, as it
        // does for a refused address. They hold this, so a TLink has to stay where it was built.
        Socket.OnError = [this](TUdpSocket& sender, int code) {
            EXPECT_EQ(&sender, &Socket);
            Errors.push_back(code);
        };
        Socket.OnReceive = [this](TUdpSocket& sender, char* buf, int& length) {
            EXPECT_EQ(&sender, &Socket);
            // Built from a range and not from a C string, so zero bytes in a datagram are kept.
            Received.emplace_back(buf, buf + length);
            ReceivedInto = buf;
        };
        // Host and port come before Open, since changing either on an open link closes it.
        Socket.SetRemoteHost(Address);
        Socket.SetRemotePort("9933");
        Socket.Open();
    }
    TUdpSocket Socket;
    std::vector<int> Errors;
    std::vector<std::string> Received;
    const char* ReceivedInto = nullptr;
};

TEST(UdpSocket, SendsExactlyTheBytesAsOneDatagram)
{
    TPeer peer("127.0.4.1");
    TLink link("127.0.4.1");
    ASSERT_TRUE(Connected(link.Socket));
    // The zero byte and 0xFF would show it if the data were handled as text.
    const Bytes block = {0x01, 0x00, 0x1A, 0xFF};
    EXPECT_EQ(link.Socket.SendBuf(block.data(), 4), 4);
    // Sending nothing still puts an empty datagram on the wire, and the second Receive below has
    // to get exactly that instead of timing out.
    EXPECT_EQ(link.Socket.SendBuf("", 0), 0);
    EXPECT_EQ(peer.Receive(), block);
    EXPECT_EQ(peer.Receive(), Bytes{});
    EXPECT_TRUE(link.Errors.empty());
}

TEST(UdpSocket, TakesAOneByteAnswerAndNotifiesInsideTheReceive)
{
    TPeer peer("127.0.4.2");
    TLink link("127.0.4.2");
    // The peer learns the link's address and port from this datagram; without it, Answer would
    // have no destination. The other tests that use Answer start the same way.
    link.Socket.SendBuf("x", 1);
    ASSERT_TRUE(peer.Receive());
    EXPECT_FALSE(link.Socket.WaitForData(0));
    peer.Answer({0x06});

    ASSERT_TRUE(link.Socket.WaitForData(1000));
    // Polling does not consume: the datagram is still there for the ReceiveBuf that follows.
    EXPECT_TRUE(link.Socket.WaitForData(0)) << "a poll leaves the datagram queued";
    char reply[2] = {0, 0};
    EXPECT_EQ(link.Socket.ReceiveBuf(reply, 1), 1);
    EXPECT_EQ(reply[0], 0x06);
    EXPECT_EQ(link.Received, std::vector<std::string>{"\x06"});
    // The handler was given the caller's own buffer, so what it sees is already in place in reply.
    EXPECT_EQ(link.ReceivedInto, reply);
    EXPECT_FALSE(link.Socket.WaitForData(0));
    EXPECT_TRUE(link.Errors.empty());
}

TEST(UdpSocket, ALongFirstDatagramIsReportedAndStaysQueued)
{
    TPeer peer("127.0.4.3");
    TLink link("127.0.4.3");
    link.Socket.SendBuf("x", 1);
    ASSERT_TRUE(peer.Receive());
    peer.Answer({0x06, 0x06});
    peer.Answer({0x06});

    // The two-byte datagram blocks the one-byte one behind it. The first pass may wait for the
    // arrival; the later ones find it still at the head, and every poll reports EMSGSIZE once
    // more.
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_FALSE(link.Socket.WaitForData(pass == 0 ? 1000 : 0));
        EXPECT_TRUE(link.Socket.Stalled());
    }
    EXPECT_EQ(link.Errors, (std::vector<int>{EMSGSIZE, EMSGSIZE, EMSGSIZE}));
    EXPECT_TRUE(link.Received.empty());

    // Taking it into one byte drops it, with the same report; the next
    // one-byte datagram is then there.
    link.Errors.clear();
    char reply = 0;
    EXPECT_EQ(link.Socket.ReceiveBuf(&reply, 1), -1);
    EXPECT_EQ(link.Errors, std::vector<int>{EMSGSIZE});
    EXPECT_TRUE(link.Received.empty());
    EXPECT_TRUE(link.Socket.WaitForData(0));
    EXPECT_FALSE(link.Socket.Stalled());
}

TEST(UdpSocket, AStalledDatagramIsKeptWholeForALargerReceive)
{
    TPeer peer("127.0.4.13");
    TLink link("127.0.4.13");
    link.Socket.SendBuf("x", 1);
    ASSERT_TRUE(peer.Receive());
    // The last byte is the same as the one-byte answer queued next, so the two datagrams can be
    // told apart by their length and not by that byte.
    const Bytes longer = {0x15, 0x00, 0xFF, 0x06};
    peer.Answer(longer);
    peer.Answer({0x06});

    EXPECT_FALSE(link.Socket.WaitForData(1000));
    EXPECT_FALSE(link.Socket.WaitForData(1000)) << "a queued datagram is answered at once, and again";
    EXPECT_EQ(link.Errors, (std::vector<int>{EMSGSIZE, EMSGSIZE}));
    char buffer[8] = {};
    // Eight bytes leave room for the four, so the datagram held since the polls comes out whole,
    // its zero byte included.
    ASSERT_EQ(link.Socket.ReceiveBuf(buffer, sizeof buffer), 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), longer);
    // The explicit length is needed, as the text would otherwise end at its second byte.
    EXPECT_EQ(link.Received, std::vector<std::string>{std::string("\x15\x00\xFF\x06", 4)});
    EXPECT_TRUE(link.Socket.WaitForData(0)) << "the datagram behind it is next";

    // Closing drops what is queued: a new link starts empty.
    link.Socket.Close();
    EXPECT_FALSE(link.Socket.WaitForData(0));
    link.Socket.Open();
    EXPECT_FALSE(link.Socket.WaitForData(0));
}

TEST(UdpSocket, AnEmptyFirstDatagramPollsFalseWithoutAReport)
{
    TPeer peer("127.0.4.4");
    TLink link("127.0.4.4");
    link.Socket.SendBuf("x", 1);
    ASSERT_TRUE(peer.Receive());
    // An empty datagram is valid UDP. The poll has no byte to offer and reports no error, so
    // Stalled is what tells this state from an empty queue.
    peer.Answer({});
    peer.Answer({0x06});

    EXPECT_FALSE(link.Socket.WaitForData(1000));
    EXPECT_TRUE(link.Socket.Stalled());
    EXPECT_FALSE(link.Socket.WaitForData(0)) << "it stays at the head of the queue";
    EXPECT_TRUE(link.Errors.empty());
}

TEST(UdpSocket, IgnoresDatagramsFromAnyOtherPort)
{
    TPeer peer("127.0.4.5");
    TLink link("127.0.4.5");
    link.Socket.SendBuf("x", 1);
    ASSERT_TRUE(peer.Receive());
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // Asks for the address and port the kernel chose for the link, so that a stranger can send
    // straight to it.
    getsockname(link.Socket.Handle(), reinterpret_cast<sockaddr*>(&local), &size);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The byte is a valid answer but comes from another source port. A connected UDP socket takes
    // datagrams from its peer's address and port alone, so the poll has to run out.
    sendto(fd, "\x06", 1, 0, reinterpret_cast<sockaddr*>(&local), sizeof local);
    close(fd);
    EXPECT_FALSE(link.Socket.WaitForData(200));
}

TEST(UdpSocket, ReportsARefusalOfThePeer)
{
    TLink link("127.0.4.6");  // nothing listens there
    link.Socket.SendBuf("x", 1);
    // The refusal comes back as an ICMP message some time after a send. The loop therefore sends
    // and polls again, up to 20 times 50 ms, until the first error shows.
    for (int pass = 0; pass < 20 && link.Errors.empty(); ++pass) {
        link.Socket.WaitForData(50);
        link.Socket.SendBuf("x", 1);
    }
    ASSERT_FALSE(link.Errors.empty());
    EXPECT_EQ(link.Errors.front(), ECONNREFUSED);
}

TEST(UdpSocket, DiscardQueuedDropsTheHeldAndTheQueuedDatagramsUnnoticed)
{
    TPeer peer("127.0.24.1");
    TLink link("127.0.24.1");
    link.Socket.SendBuf("x", 1);
    ASSERT_TRUE(peer.Receive());
    EXPECT_EQ(link.Socket.DiscardQueued(), 0) << "nothing queued yet";
    // Three kinds for a one-byte reader: too long, empty and fitting. The drop has to get past the
    // first two without stopping.
    peer.Answer({0x06, 0x06});
    peer.Answer({});
    peer.Answer({0x06});
    EXPECT_FALSE(link.Socket.WaitForData(1000));  // holds the long one, stalled
    ASSERT_TRUE(link.Socket.Stalled());
    // Takes away the EMSGSIZE of the poll, so the check below covers the drop alone.
    link.Errors.clear();

    // The datagram held by the poll and the two still in the socket make 3. The empty one counts
    // too, so a length of 0 must not be taken for the end of the queue.
    EXPECT_EQ(link.Socket.DiscardQueued(), 3);
    EXPECT_FALSE(link.Socket.Stalled());
    EXPECT_TRUE(link.Received.empty());
    EXPECT_TRUE(link.Errors.empty());
    EXPECT_FALSE(link.Socket.WaitForData(0));

    // What comes after the drop is taken as usual.
    peer.Answer({0x06});
    ASSERT_TRUE(link.Socket.WaitForData(1000));
    char reply = 0;
    EXPECT_EQ(link.Socket.ReceiveBuf(&reply, 1), 1);
    EXPECT_EQ(link.Received, std::vector<std::string>{"\x06"});
}

// A receive takes one datagram: the ones behind it stay queued, in order,
// for the next receives or the drop.
TEST(UdpSocket, TakesOneDatagramAtATimeInOrder)
{
    TPeer peer("127.0.24.3");
    TLink link("127.0.24.3");
    link.Socket.SendBuf("x", 1);
    ASSERT_TRUE(peer.Receive());
    char reply = 0;
    peer.Answer({0x06});
    peer.Answer({0x15});
    ASSERT_TRUE(link.Socket.WaitForData(1000));
    // One byte of room and two one-byte datagrams waiting: this takes the first and leaves the
    // second in the queue.
    ASSERT_EQ(link.Socket.ReceiveBuf(&reply, 1), 1);
    EXPECT_EQ(reply, 0x06);
    ASSERT_TRUE(link.Socket.WaitForData(0)) << "the second one is still queued";
    ASSERT_EQ(link.Socket.ReceiveBuf(&reply, 1), 1);
    EXPECT_EQ(reply, 0x15);
    EXPECT_FALSE(link.Socket.WaitForData(0));
    EXPECT_EQ(link.Received, (std::vector<std::string>{"\x06", "\x15"}));
    EXPECT_TRUE(link.Errors.empty());

    // The one held by a poll and those still queued are dropped and counted.
    for (int i = 0; i < 3; ++i)
        peer.Answer({0x06});
    ASSERT_TRUE(link.Socket.WaitForData(1000));
    EXPECT_EQ(link.Socket.DiscardQueued(), 3);
    EXPECT_FALSE(link.Socket.WaitForData(0));
}

TEST(UdpSocket, DiscardQueuedLeavesARefusalForTheNextPoll)
{
    TLink link("127.0.24.2");  // nothing listens there
    // Watches the bare descriptor, because WaitForData would report the error and use it up. poll
    // shows POLLERR without being asked for it and leaves the error pending, and the loop stops
    // there before another send could pick it up.
    pollfd watched{link.Socket.Handle(), POLLIN, 0};
    for (int attempt = 0; attempt < 20 && (watched.revents & POLLERR) == 0; ++attempt) {
        link.Socket.SendBuf("x", 1);
        poll(&watched, 1, 50);
    }
    ASSERT_NE(watched.revents & POLLERR, 0) << "no refusal came back";
    // A pending error is no datagram, so the count is 0. The error has to survive the drop, and
    // the next poll reports it.
    EXPECT_EQ(link.Socket.DiscardQueued(), 0);
    EXPECT_TRUE(link.Errors.empty());
    EXPECT_FALSE(link.Socket.WaitForData(0));
    EXPECT_EQ(link.Errors, std::vector<int>{ECONNREFUSED});
}

TEST(UdpSocket, RefusesAddressesThatAreNoDevice)
{
    // The unspecified address would reach this machine, the broadcast address
    // every machine: both fail like a text that cannot be made out.
    TPeer local("127.0.0.1");
    const std::vector<std::string> addresses = {"", "0.0.0.0", "0", "255.255.255.255", "127.255.255.255", "1.2.3.256",
                                                std::string("1.2.3.4\0", 8)};
    for (const std::string& address : addresses) {
        TLink link(address);
        // Active stays true although the connect was refused, so it does not prove that there is a
        // peer. One EDESTADDRREQ comes from the open and the second from the send.
        EXPECT_TRUE(link.Socket.Active()) << address;
        EXPECT_FALSE(Connected(link.Socket)) << address;
        EXPECT_EQ(link.Socket.SendBuf("pw", 2), -1);
        EXPECT_EQ(link.Errors, (std::vector<int>{EDESTADDRREQ, EDESTADDRREQ})) << address;
    }
    EXPECT_FALSE(local.Receive(100));
}

TEST(UdpSocket, RefusesGroupsAndReservedAddressesBeforeConnecting)
{
    // A multicast group would carry the password and the image to every
    // device that listens to it. The refusal comes at the connect, so the
    // send below has no destination: nothing can leave, fixed or not, since
    // the first assertion stops the test when the connect went through.
    const std::vector<std::string> addresses = {"224.0.0.1", "224.0.0.0", "239.255.255.250", "230.1.2.3",
                                                "240.0.0.1", "250.1.2.3", "255.255.255.254"};
    for (const std::string& address : addresses) {
        TLink link(address);
        ASSERT_FALSE(Connected(link.Socket)) << address;
        ASSERT_EQ(link.Errors, (std::vector<int>{EDESTADDRREQ})) << address;
        EXPECT_EQ(link.Socket.SendBuf("pw", 2), -1);
        EXPECT_EQ(link.Errors, (std::vector<int>{EDESTADDRREQ, EDESTADDRREQ})) << address;
    }
    // The neighbours of the refused ranges stay usable.
    for (const char* address : {"223.255.255.255", "127.0.4.9"}) {
        const std::optional<unsigned> parsed = Sockets::ParseAddress(address);
        ASSERT_TRUE(parsed) << address;
        EXPECT_TRUE(Sockets::IsDeviceAddress(*parsed)) << address;
    }
}

TEST(UdpSocket, WithoutASocketFailsItsCallsAndPollsFalseQuietly)
{
    TLink link("127.0.4.7");
    link.Socket.Close();
    EXPECT_EQ(link.Socket.Handle(), -1);
    EXPECT_FALSE(link.Socket.Active());
    // A closed link polls false and stays silent, while a send and a receive each report ENOTSOCK.
    EXPECT_FALSE(link.Socket.WaitForData(0));
    EXPECT_TRUE(link.Errors.empty());
    char byte = 0;
    EXPECT_EQ(link.Socket.SendBuf("x", 1), -1);
    EXPECT_EQ(link.Socket.ReceiveBuf(&byte, 1), -1);
    EXPECT_EQ(link.Errors, (std::vector<int>{ENOTSOCK, ENOTSOCK}));
    link.Socket.Close();  // a second close does nothing
    EXPECT_EQ(link.Errors.size(), 2u);
}

TEST(UdpSocket, AChangedSettingClosesTheLinkAndAnEqualOneKeepsIt)
{
    TPeer peer("127.0.4.8");
    TLink link("127.0.4.8");
    link.Socket.SetLocalPort("9933");
    EXPECT_EQ(link.Socket.Handle(), -1) << "LocalPort changed from empty";
    link.Socket.Open();
    ASSERT_TRUE(Connected(link.Socket));

    // None of these may touch the socket: the values are equal to the present ones, or the link is
    // already active. SetLocalHost does bring a new value, yet the open link stays as it is.
    for (const auto& set : std::vector<std::function<void(TUdpSocket&)>>{
             [](TUdpSocket& s) { s.SetRemoteHost("127.0.4.8"); },
             [](TUdpSocket& s) { s.SetRemotePort("9933"); },
             [](TUdpSocket& s) { s.SetLocalPort("9933"); },
             [](TUdpSocket& s) { s.SetLocalHost("10.0.0.1"); },
             [](TUdpSocket& s) { s.SetActive(true); }}) {
        // The same descriptor number and a peer afterwards show that the link stayed open.
        const int before = link.Socket.Handle();
        set(link.Socket);
        EXPECT_EQ(link.Socket.Handle(), before);
        EXPECT_TRUE(Connected(link.Socket));
    }
    for (const auto& set : std::vector<std::function<void(TUdpSocket&)>>{
             [](TUdpSocket& s) { s.SetRemoteHost("127.0.4.9"); },
             [](TUdpSocket& s) { s.SetRemotePort("9934"); },
             [](TUdpSocket& s) { s.SetLocalPort("1"); },
             [](TUdpSocket& s) { s.SetActive(false); }}) {
        link.Socket.Open();
        ASSERT_TRUE(Connected(link.Socket));
        set(link.Socket);
        EXPECT_EQ(link.Socket.Handle(), -1);
        EXPECT_FALSE(Connected(link.Socket));
    }
    EXPECT_TRUE(link.Errors.empty());
    EXPECT_FALSE(peer.Receive(50)) << "opening and closing send nothing";
}

TEST(UdpSocket, OpensWhenLoadingEndsIfStoredActive)
{
    TPeer peer("127.0.4.10");
    TUdpSocket socket;
    std::vector<int> errors;
    socket.OnError = [&](TUdpSocket&, int code) { errors.push_back(code); };
    // Until EndLoading the settings are only collected. SetActive comes before host and port here,
    // so opening at once would have no address to connect to.
    socket.BeginLoading();
    socket.SetActive(true);
    socket.SetLocalHost("192.168.1.168");
    socket.SetLocalPort("9933");
    socket.SetRemoteHost("127.0.4.10");
    socket.SetRemotePort("9933");
    // While loading, Active tells what was asked for and Handle what exists, so the two differ.
    EXPECT_EQ(socket.Handle(), -1);
    EXPECT_TRUE(socket.Active());
    socket.EndLoading();
    EXPECT_TRUE(Connected(socket));
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(peer.Receive(50));
    sockaddr_in remote{};
    socklen_t size = sizeof remote;
    // Reads the peer back from the kernel, which shows that the port set after SetActive was used.
    ASSERT_EQ(getpeername(socket.Handle(), reinterpret_cast<sockaddr*>(&remote), &size), 0);
    EXPECT_EQ(ntohs(remote.sin_port), 9933);

    // Stored inactive: nothing opens.
    TUdpSocket idle;
    idle.BeginLoading();
    idle.SetRemoteHost("127.0.4.10");
    idle.EndLoading();
    EXPECT_EQ(idle.Handle(), -1);
}

TEST(UdpSocket, EveryRunGetsANewLocalPortAfterAClose)
{
    TPeer peer("127.0.4.11");
    TLink link("127.0.4.11");
    // Reads the port from the present handle at every call, so it follows the link through the
    // close and the new open.
    auto localPort = [&] {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        getsockname(link.Socket.Handle(), reinterpret_cast<sockaddr*>(&local), &size);
        return ntohs(local.sin_port);
    };
    const unsigned short first = localPort();
    link.Socket.Close();
    link.Socket.Open();
    EXPECT_NE(localPort(), first);
    // The address starts zeroed, so a getsockname that failed would give 0 here and pass the check
    // above unnoticed.
    EXPECT_NE(localPort(), 0);
}

TEST(HostText, IsFourDecimalNumbersAndNothingElse)
{
    const std::optional<unsigned> address = Sockets::ParseAddress("127.0.4.12");
    ASSERT_TRUE(address);
    // The parsed address is in network byte order, hence ntohl. 127, 0, 4 and 12 are the bytes 7F,
    // 00, 04 and 0C.
    EXPECT_EQ(ntohl(*address), 0x7F00040Cu);
    EXPECT_EQ(Sockets::AddressText(*address), "127.0.4.12");
    // Parsing judges the form alone, so the broadcast address is accepted here although a link
    // refuses to connect to it.
    EXPECT_EQ(ntohl(Sockets::ParseAddress("255.255.255.255").value_or(0)), 0xFFFFFFFFu);
    // No short forms, no octal or hexadecimal, no names: what is read is what
    // the text shows.
    for (const char* text : {"", "127.1", "0177.0.0.1", "0x7f.0.0.1", "127.0.0.01", "300.1.1.1", "1.2.3.4.5",
                             " 127.0.0.1", "127.0.0.1 ", "localhost", "-1.2.3.4", "1.2.3.4."})
        EXPECT_FALSE(Sockets::ParseAddress(text)) << text;
    // The view is ten bytes long, nine characters and a zero byte, and that extra byte has to
    // count as part of the text.
    EXPECT_FALSE(Sockets::ParseAddress(std::string_view("127.0.0.1\0", 10)));
}

TEST(UdpSocket, TakesItsDeviceAddressParsed)
{
    TUdpSocket link;
    std::vector<int> errors;
    link.OnError = [&](TUdpSocket&, int code) { errors.push_back(code); };
    link.SetRemoteHost("127.0.4.12");
    // The address is there as soon as the host is set, with no open needed.
    EXPECT_EQ(link.RemoteAddress(), Sockets::ParseAddress("127.0.4.12"));
    link.SetRemoteHost("127.0.04.12");  // not made out: no address, and the connect is refused
    EXPECT_FALSE(link.RemoteAddress());
    EXPECT_EQ(link.RemoteHost(), "");
    link.SetRemotePort("9933");
    link.Open();
    EXPECT_FALSE(Connected(link));
    EXPECT_EQ(errors, std::vector<int>{EDESTADDRREQ});
}

TEST(PortText, IsAServiceNameOrANumber)
{
    // Starts at 1, so the 0 for an empty text is seen to have been written.
    unsigned short port = 1;
    ASSERT_TRUE(Sockets::ResolvePort("", port));
    EXPECT_EQ(port, 0);
    ASSERT_TRUE(Sockets::ResolvePort("9933", port));
    EXPECT_EQ(port, 9933);
    // One above the largest 16-bit port; cut to 16 bits it would turn into 0.
    EXPECT_FALSE(Sockets::ResolvePort("65536", port));
    EXPECT_FALSE(Sockets::ResolvePort("99x", port));
    EXPECT_FALSE(Sockets::ResolvePort("-1", port));
    // Names are looked up in the system's service list, which a small system may lack. The name
    // check therefore runs where this file has an entry for domain, the DNS service on port 53.
    std::ifstream services("/etc/services");
    std::string line;
    bool hasDomain = false;
    // rfind from position 0 can match at the start of the line alone, which makes it a prefix
    // test. The tab or space after the name keeps out longer names that begin the same way.
    while (std::getline(services, line))
        hasDomain = hasDomain || line.rfind("domain\t", 0) == 0 || line.rfind("domain ", 0) == 0;
    if (hasDomain) {
        ASSERT_TRUE(Sockets::ResolvePort("domain", port));
        EXPECT_EQ(port, 53);
    }
}

}  // namespace
