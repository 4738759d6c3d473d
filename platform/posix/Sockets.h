// SPDX-License-Identifier: GPL-3.0-or-later
// The UDP socket component: one IPv4 datagram socket, connected to the device
// and never bound. Failing socket calls never raise: they report the host's
// error number (errno) through OnError, from inside the failing call, and then
// return their failure. A received datagram is reported through OnReceive
// from inside the receive.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class TUdpSocket {
public:
    using TSocketDataEvent = std::function<void(TUdpSocket& Sender, char* Buf, int& DataLen)>;
    using TSocketErrorEvent = std::function<void(TUdpSocket& Sender, int SocketError)>;

    // Every datagram as it passes between the kernel and this socket: one
    // sent (Sent true), or one taken from the kernel, whether it is then
    // received or dropped unread. For a capture of the link; it changes
    // nothing of what the socket does.
    using TSocketTrafficEvent = std::function<void(TUdpSocket& Sender, bool Sent, const char* Data, std::size_t Len)>;

    TSocketDataEvent OnReceive;
    TSocketErrorEvent OnError;
    TSocketTrafficEvent OnTraffic;

    TUdpSocket();
    ~TUdpSocket();  // closes the socket without notifications
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;

    // While settings are being loaded the setters only store their text, and
    // Active only its flag; EndLoading() opens the link when Active was stored
    // true.
    void BeginLoading();
    void EndLoading();

    // LocalHost and LocalPort are kept for the window's stored settings; the
    // socket is never bound, so they never reach the wire.
    const std::string& LocalHost() const { return FLocalHost; }
    void SetLocalHost(const std::string& Value);
    // A changed LocalPort, RemoteHost or RemotePort closes the link first; an
    // equal text changes nothing.
    const std::string& LocalPort() const { return FLocalPort; }
    void SetLocalPort(const std::string& Value);
    // The device's address (network byte order), as Sockets::ParseAddress
    // gives it: none when the text could not be made out. A link without an
    // address, or with one that is no single device's, fails its connect
    // with EDESTADDRREQ. A changed address closes the link first.
    const std::optional<unsigned>& RemoteAddress() const { return FRemoteAddress; }
    void SetRemoteAddress(const std::optional<unsigned>& Value);
    // The address as dotted text ("" without one); setting it reads the text
    // with Sockets::ParseAddress.
    const std::string& RemoteHost() const { return FRemoteHost; }
    void SetRemoteHost(const std::string& Value);
    const std::string& RemotePort() const { return FRemotePort; }
    void SetRemotePort(const std::string& Value);

    // True while the link has a socket.
    bool Active() const;
    // true opens a link without a socket; false closes it.
    void SetActive(bool Value);

    // Creates the socket when there is none, then connects it to RemoteHost
    // and RemotePort when it is not connected yet. Puts nothing on the wire.
    void Open();
    // Shuts a connected socket down and closes it; every step is taken even
    // when the one before it failed.
    void Close();

    // Sends one datagram of exactly Len bytes. Returns the count sent, or -1
    // after OnError.
    int SendBuf(const void* Buf, int Len);

    // True only when the first queued datagram holds exactly one byte; it
    // stays queued. A first datagram longer than that reports EMSGSIZE; an
    // empty one gives false without a report. Waits at most TimeOutMs for a
    // datagram to arrive, and not at all while one is queued. The first
    // datagram is taken whole from the kernel and held in this socket, at the
    // head of its queue, until ReceiveBuf hands it over: a caller that finds
    // it here takes it at once, as the descriptor no longer shows it.
    bool WaitForData(int TimeOutMs = 0);

    // True after the last WaitForData found a first datagram that is not one
    // byte long. It stays at the head of the queue until a receive or close,
    // so nothing behind it can be taken before then.
    bool Stalled() const { return FStalled; }

    // Takes the first queued datagram into Buf without waiting. Returns the
    // count received, after OnReceive has run, or -1 after OnError (a datagram
    // longer than Len is dropped and reported as EMSGSIZE).
    int ReceiveBuf(void* Buf, int Len);

    // Drops every datagram queued in the link, the one WaitForData holds
    // included, without OnReceive, and returns how many it dropped. A
    // pending error of the socket (a refusal from the peer) is left for the
    // next poll or receive to report; an error that only the drop itself
    // meets is reported through OnError.
    int DiscardQueued();

    // The socket's descriptor, -1 without a socket: the event loop wakes on it.
    int Handle() const { return FHandle; }

private:
    void Error(int Code);
    bool Connect();
    // A send or receive needs a socket and a length of 0 or more; otherwise
    // the error is reported and the call fails.
    bool UsableBuffer(int Len);
    // Takes the first queued datagram into the socket's own queue; false
    // (after OnError for an error) when none was queued.
    bool TakeFromKernel();
    // Forgets what the socket's own queue holds.
    void Release();
    // Stores a connection setting; a new value first closes the link, except
    // while the stored settings are being loaded.
    void ChangeSetting(std::string& Setting, const std::string& Value);

    std::string FLocalHost;
    std::string FLocalPort;
    std::optional<unsigned> FRemoteAddress;
    std::string FRemoteHost;
    std::string FRemotePort;
    bool FLoading = false;
    bool FStoredActive = false;
    bool FConnected = false;
    bool FStalled = false;
    int FHandle = -1;
    // The first datagram, taken from the kernel by WaitForData and not yet
    // by ReceiveBuf.
    bool FHolding = false;
    std::string FHeld;
};

namespace Sockets {

// Reads an IPv4 address written as four decimal numbers from 0 to 255 joined
// by dots, without leading zeros and nothing else (inet_pton), into network
// byte order. None for any other text, the empty one included. This is the
// one reading of a device address: the window's, the tools' and the link's.
std::optional<unsigned> ParseAddress(std::string_view Text);
// An address (network byte order) as that text.
std::string AddressText(unsigned Address);

// What an IPv4 address (network byte order) reaches. Only Device is one
// single device: the unspecified address 0.0.0.0 would reach this machine
// itself, a multicast group (224.0.0.0/4) every device that listens to it,
// the reserved range (240.0.0.0/4) and the broadcast address
// 255.255.255.255 at its top every machine of the network, as would
// 127.255.255.255, the broadcast of the loopback network (its mask is /8
// by definition). Every other loopback address, 127.0.0.1 included, is a
// device: a fake device listens there. Another network's broadcast address
// depends on a mask not known here; the host refuses to send to it, as the
// link never asks for broadcast. The loader's link and kelvo-upload both
// refuse by this one rule.
enum class TAddressKind { Device, Unspecified, Multicast, Reserved, Broadcast };
TAddressKind AddressKind(unsigned Address);

// AddressKind(Address) == TAddressKind::Device.
bool IsDeviceAddress(unsigned Address);

// Turns a port text into a port in host byte order: an empty text is 0; a
// service name of the services database comes first, then a decimal number
// (a text of digits alone is no service name, and is not looked up).
// Returns false for a text that is neither.
bool ResolvePort(const std::string& Text, unsigned short& Port);

// The longest payload a UDP datagram over IPv4 can carry, rounded up.
constexpr int LargestDatagram = 65536;

}  // namespace Sockets
