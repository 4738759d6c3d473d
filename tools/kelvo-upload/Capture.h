// SPDX-License-Identifier: GPL-3.0-or-later
// The runs' datagrams written to a capture file (pcap, raw IPv4), as they
// go: each one with its time and the IPv4 and UDP headers it had on the
// wire, between the run's own socket and the device. The password's bytes
// are replaced by as many PasswordMark bytes: a capture goes into support
// tickets. Each datagram is flushed at once, so a run that is killed
// leaves a file that reads. Written with libpcap's file writer; nothing is
// captured from an interface.
#pragma once

#include "upload/Fleet.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct pcap;
struct pcap_dumper;

namespace KelvoUploadTool {

inline constexpr char PasswordMark = '*';

class TCapture : public KelvoUpload::TFleetTap {
public:
    TCapture() = default;
    ~TCapture() override;
    TCapture(const TCapture&) = delete;
    TCapture& operator=(const TCapture&) = delete;

    // Creates (or empties) File and writes the file header. False, with
    // Why set, when it cannot.
    bool Open(const std::string& File, std::string& Why);
    // False once a write failed (the disk is full): the uploads go on.
    bool Good() const { return FGood; }

    void Datagram(const TUdpSocket& Link, bool Sent, bool Password, const char* Data, std::size_t Len) override;

private:
    pcap* FPcap = nullptr;
    pcap_dumper* FDumper = nullptr;
    bool FGood = true;
    std::uint16_t FIdent = 0;  // the IPv4 identification of the next datagram
};

}  // namespace KelvoUploadTool
