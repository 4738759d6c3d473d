// SPDX-License-Identifier: GPL-3.0-or-later
// What an upload of a package file puts on the wire, worked out from the
// file's size alone: the loader reads the file in 128-byte blocks from offset
// 0, stops after the 256th block, and sends the end datagram when a read finds
// nothing more within those 256 blocks.
#pragma once

#include <cstdint>

namespace KelvoUpload {

struct TUploadPlan {
    std::int64_t ImageBytes = 0;  // file bytes the blocks carry (at most 32768)
    int Blocks = 0;               // block datagrams sent
    bool EndDatagram = false;     // the end datagram follows the last block
};

TUploadPlan PlanUpload(std::int64_t FileSize);

}  // namespace KelvoUpload
