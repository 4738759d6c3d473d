// SPDX-License-Identifier: GPL-3.0-or-later
// How an upload run ended, as a value: the window turns it into its boxes
// and sounds as the run goes, every other front end (kelvo-upload, the
// benchmarks) reads it and never a message text.
#pragma once

#include "upload/RunEnding.h"

#include <vector>

namespace KelvoUpload {

struct TRunResult {
    TRunEnding Ending = TRunEnding::Running;
    // Every error number the link reported during the run ("Error = N"),
    // in order.
    std::vector<int> SocketErrors;
    // The replies taken, as the progress bar counts them; for a run that
    // sent every block, the blocks the image needs.
    int BlocksAnswered = 0;
    // The end datagram went out: a finished run of an image that ends
    // within 255 blocks; one of 256 blocks ends without it.
    bool EndDatagramSent = false;
    // The errno of a failed open (OpenFailed).
    int OpenError = 0;
    // Datagrams that were waiting in the link when a block or the end
    // datagram was about to go out, and were dropped unread: no reply to a
    // datagram not sent yet. A device that answers the password, or a
    // network that duplicates or delays replies, leaves them.
    int StrayReplies = 0;
    // The password datagram left the socket (the link took it whole).
    bool PasswordSent = false;
    // Block 1 went out (or was to go out): the password wait was over.
    bool PasswordWaitOver = false;
};

}  // namespace KelvoUpload
