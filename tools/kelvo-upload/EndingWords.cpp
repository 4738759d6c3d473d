// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/EndingWords.h"

#include <cstring>

using KelvoUpload::TOutcome;
using KelvoUpload::TRunEnding;

namespace KelvoUploadTool {

// Gives the report text for a run's ending. A message already in the outcome wins over the fixed
// words, and only the socket endings add the error number or its description.
std::string EndingWords(const TOutcome& Outcome)
{
    if (!Outcome.Message.empty())
        return Outcome.Message;
    // 0 stands in when no error number was recorded, so the texts below can be built either way.
    const int code = Outcome.Errno.value_or(0);
    switch (Outcome.Ending) {
    case TRunEnding::Ok:
    case TRunEnding::Running: return "";
    case TRunEnding::InvalidAck: return "Invalid ACK";
    case TRunEnding::TimeOut: return "Time Out";
    case TRunEnding::OpenFailed: return "Could Not Open File";
    case TRunEnding::ReadFailed: return "Could Not Read File";
    case TRunEnding::AddressRefused: return "the run could not read the device's address";
    case TRunEnding::NoLink: return std::string("cannot open a socket: ") + std::strerror(code);
    case TRunEnding::SocketError: return "Error = " + std::to_string(code);
    case TRunEnding::Interrupted: return Outcome.BeforeRetry ? "interrupted before its retry" : "interrupted";
    case TRunEnding::Skipped: return "skipped";
    case TRunEnding::NotStarted:
    case TRunEnding::NotReached:
    case TRunEnding::NoFileSelected: return "not started";
    }
    // Reached only by a value outside the cases above; it gives no words.
    return "";
}

}  // namespace KelvoUploadTool
