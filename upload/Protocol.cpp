// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/Protocol.h"

#include <algorithm>

namespace KelvoUpload {

namespace Protocol {

std::string_view PasswordDatagram(std::string_view Password)
{
    // This is a view into the caller's bytes, not a copy, so they must outlive its use.
    return Password.substr(0, std::min(Password.size(), PasswordLimit));
}

void StartBlock(TBlockDatagram& Datagram, std::uint16_t BlockNo)
{
    Datagram[0] = SOH;
    // Numbers start at 1 and wrap: block 256 (0x100) goes out as 0.
    Datagram[1] = static_cast<unsigned char>(BlockNo & 0xFF);
    std::fill(Datagram.begin() + 2, Datagram.end(), SUB);
}

}  // namespace Protocol

}  // namespace KelvoUpload
