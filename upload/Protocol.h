// SPDX-License-Identifier: GPL-3.0-or-later
// The device's block protocol: its constants and the datagrams the loader
// sends. A plain stop-and-wait transfer over UDP: a password datagram, then
// 128-byte blocks, each answered by one reply byte, then an end datagram.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace KelvoUpload {

namespace Protocol {

constexpr std::uint16_t DevicePort = 9933;
constexpr const char* DevicePortText = "9933";
constexpr const char* DefaultAddress = "192.168.1.173";

constexpr std::size_t BlockSize = 128;                   // data bytes per block
constexpr int BlockLimit = 256;                          // blocks per upload at most
constexpr std::size_t ImageLimit = BlockSize * BlockLimit;  // 32768 bytes
constexpr std::size_t BlockDatagramSize = BlockSize + 2;    // SOH, number, data
constexpr std::size_t PasswordLimit = 64;                // bytes of the password datagram

constexpr unsigned char SOH = 0x01;  // starts a block datagram
constexpr unsigned char EOT = 0x04;  // the end datagram
constexpr unsigned char ACK = 0x06;  // the reply that accepts a block
constexpr unsigned char NAK = 0x15;  // a refusing reply, as devices send it
constexpr unsigned char SUB = 0x1A;  // fills a block after the end of the file

// The fixed wait after the password datagram, and the time a block's reply
// may take.
constexpr std::chrono::milliseconds PasswordWait{7000};
constexpr std::chrono::milliseconds ReplyTimeout{5000};
// After a reply is taken, the next datagram waits this long from the reply:
// a copy of the reply that trails it within this time is dropped as a stray
// and cannot stand for the next block's reply.
constexpr std::chrono::microseconds SettleTime{1000};

using TBlockDatagram = std::array<unsigned char, BlockDatagramSize>;

// The password's bytes as sent: the first PasswordLimit bytes, nothing added.
std::string_view PasswordDatagram(std::string_view Password);

// Starts a block datagram: SOH, the low byte of the block number, and 128
// bytes of SUB, which the file's data then overwrites through BlockData().
void StartBlock(TBlockDatagram& Datagram, std::uint16_t BlockNo);
inline unsigned char* BlockData(TBlockDatagram& Datagram) { return Datagram.data() + 2; }

}  // namespace Protocol

}  // namespace KelvoUpload
