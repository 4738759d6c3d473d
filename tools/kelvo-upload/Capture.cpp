// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/Capture.h"

#include "platform/posix/Sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace KelvoUploadTool {

namespace {

// Writes the datagrams handed to it as pcap records, building the IPv4 and UDP headers itself from
// the socket's two addresses. Open comes first: it makes the file, the libpcap handle and the
// dumper, and without a dumper Datagram does nothing. Datagram masks a password, has Packet lay
// out headers, checksums and data, then appends the record and flushes it. A failed write clears
// FGood, which stops all later records.
constexpr std::size_t IpHeaderSize = 20;
constexpr std::size_t UdpHeaderSize = 8;
constexpr int Snaplen = 65535;
constexpr std::uint8_t Ttl = 64;
constexpr std::uint8_t UdpProtocol = 17;
constexpr std::uint16_t DontFragment = 0x4000;

// Adds big-endian 16-bit words without folding the carries; Start continues an earlier sum, as for
// the pseudo-header. An odd last byte counts as the high half of a word. Even 65535 bytes cannot
// overflow 32 bits.
std::uint32_t Sum(const unsigned char* Data, std::size_t Len, std::uint32_t Start = 0)
{
    std::uint32_t sum = Start;
    for (std::size_t i = 0; i + 1 < Len; i += 2)
        sum += static_cast<std::uint32_t>(Data[i] << 8 | Data[i + 1]);
    if (Len % 2 != 0)
        sum += static_cast<std::uint32_t>(Data[Len - 1] << 8);
    return sum;
}

// Adds the carries back in until 16 bits are left, then inverts: 0x1FFFF becomes 0x10000, then 1,
// and the result is 0xFFFE.
std::uint16_t Fold(std::uint32_t Sum)
{
    while (Sum >> 16 != 0)
        Sum = (Sum & 0xFFFF) + (Sum >> 16);
    return static_cast<std::uint16_t>(~Sum & 0xFFFF);
}

void Put16(unsigned char* At, std::uint16_t Value)
{
    At[0] = static_cast<unsigned char>(Value >> 8);
    At[1] = static_cast<unsigned char>(Value & 0xFF);
}

// Addresses and ports in network byte order, as sockaddr_in holds them.
std::vector<unsigned char> Packet(const sockaddr_in& From, const sockaddr_in& To, std::uint16_t Ident,
                                  const char* Data, std::size_t Len)
{
    std::vector<unsigned char> packet(IpHeaderSize + UdpHeaderSize + Len);
    unsigned char* ip = packet.data();
    unsigned char* udp = ip + IpHeaderSize;
    ip[0] = 0x45;  // IPv4, a header of five words
    // Fits 16 bits because Datagram cuts Len to 65507; one byte of data gives 29.
    Put16(ip + 2, static_cast<std::uint16_t>(packet.size()));
    Put16(ip + 4, Ident);
    Put16(ip + 6, DontFragment);
    ip[8] = Ttl;
    ip[9] = UdpProtocol;
    std::memcpy(ip + 12, &From.sin_addr, 4);
    std::memcpy(ip + 16, &To.sin_addr, 4);
    // The checksum bytes are still zero from the vector, as the sum needs, and the other header
    // fields must be filled in before this.
    Put16(ip + 10, Fold(Sum(ip, IpHeaderSize)));
    std::memcpy(udp, &From.sin_port, 2);
    std::memcpy(udp + 2, &To.sin_port, 2);
    Put16(udp + 4, static_cast<std::uint16_t>(UdpHeaderSize + Len));
    if (Len > 0)
        std::memcpy(udp + UdpHeaderSize, Data, Len);
    // The checksum over the pseudo-header (addresses, protocol, length) and
    // the datagram; 0 is sent as 0xFFFF.
    std::uint32_t pseudo = Sum(ip + 12, 8) + UdpProtocol + static_cast<std::uint32_t>(UdpHeaderSize + Len);
    std::uint16_t check = Fold(Sum(udp, UdpHeaderSize + Len, pseudo));
    Put16(udp + 6, check == 0 ? 0xFFFF : check);
    return packet;
}

}  // namespace

TCapture::~TCapture()
{
    // The dumper closes the file it writes to; either pointer is null if Open did not get that
    // far.
    if (FDumper != nullptr)
        pcap_dump_close(FDumper);
    if (FPcap != nullptr)
        pcap_close(FPcap);
}

bool TCapture::Open(const std::string& File, std::string& Why)
{
    const int fd = open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        Why = std::strerror(errno);
        return false;
    }
    std::FILE* out = fdopen(fd, "wb");
    if (out == nullptr) {
        // Read before close, which may change errno.
        Why = std::strerror(errno);
        close(fd);
        return false;
    }
    FPcap = pcap_open_dead(DLT_RAW, Snaplen);
    if (FPcap != nullptr)
        FDumper = pcap_dump_fopen(FPcap, out);
    // FDumper is also null when the handle failed, so one test covers both.
    if (FDumper == nullptr) {
        Why = FPcap != nullptr ? pcap_geterr(FPcap) : "libpcap cannot start a capture file";
        std::fclose(out);
        return false;
    }
    if (pcap_dump_flush(FDumper) != 0) {
        Why = std::strerror(errno);
        return false;
    }
    return true;
}

void TCapture::Datagram(const TUdpSocket& Link, bool Sent, bool Password, const char* Data, std::size_t Len)
{
    if (FDumper == nullptr || !FGood)
        return;
    timeval now{};
    gettimeofday(&now, nullptr);
    sockaddr_in local{}, remote{};
    socklen_t size = sizeof local;
    getsockname(Link.Handle(), reinterpret_cast<sockaddr*>(&local), &size);
    // The call before wrote to size, so it is set again.
    size = sizeof remote;
    getpeername(Link.Handle(), reinterpret_cast<sockaddr*>(&remote), &size);
    const std::size_t room = static_cast<std::size_t>(Snaplen) - IpHeaderSize - UdpHeaderSize;
    Len = std::min(Len, room);
    std::string masked;
    if (Password) {
        // As many marks as bytes, so the recorded lengths stay true.
        masked.assign(Len, PasswordMark);
        Data = masked.data();
    }
    const std::vector<unsigned char> packet =
        Sent ? Packet(local, remote, FIdent++, Data, Len) : Packet(remote, local, 0, Data, Len);
    pcap_pkthdr header{};
    header.ts = now;
    header.caplen = header.len = static_cast<bpf_u_int32>(packet.size());
    pcap_dump(reinterpret_cast<u_char*>(FDumper), &header, packet.data());
    // pcap_dump returns no status, so the stream is asked for it.
    FGood = pcap_dump_flush(FDumper) == 0 && std::ferror(pcap_dump_file(FDumper)) == 0;
}

}  // namespace KelvoUploadTool
