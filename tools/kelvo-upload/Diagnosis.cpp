// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/Diagnosis.h"

#include <cerrno>
#include <cstring>

using KelvoUpload::TOutcome;
using KelvoUpload::TRunEnding;

namespace KelvoUploadTool {

namespace {

// Turns a run's outcome into the stage it reached and one line of advice. Diagnose first has Stage
// work out the place from the ending, the two password flags and the count of answered blocks,
// then picks the hint by ending. That choice leans on the stage's text and, for link errors, on
// the error number, so the stage must be known first. Nothing here keeps state between calls.
constexpr const char* NoRouteHint =
    "no route to the device: check its address and the interface that reaches it (kelvo-upload --check)";
constexpr const char* RefusedHint =
    "refused: nothing listens on port 9933 at that address (a wrong address, or the device is not in its loader)";
constexpr const char* LongReplyHint =
    "a reply longer than one byte: something other than a Kelvo device answers on port 9933 there";
constexpr const char* NoSocketHint =
    "no socket could be opened: raise the descriptor limit (ulimit -n) or give --parallel fewer";
// Serves both the password wait and block 1, since silence at either place has the same likely
// causes.
constexpr const char* SilentFirstHint =
    "no reply to block 1: the device did not take the password or is not there; check the password and "
    "the address (kelvo-upload --check)";
constexpr const char* SilentLaterHint =
    "no reply to a block after the first: the link dropped a datagram; see the loss figures (stray replies, "
    "ip -s link, --capture) and try again (--retries)";
constexpr const char* RefusedFirstHint =
    "the device refused block 1: a wrong password, or a package for another model";
constexpr const char* RefusedLaterHint =
    "the device refused a block after the first: the image does not suit it or a datagram was damaged; "
    "check the package (kelvo-pkg info) and try again";
constexpr const char* PackageHint =
    "the package could not be read: check the file, and that nothing rewrites it during the upload";
constexpr const char* AddressHint = "the device's address could not be read: give a dotted IPv4 address";
constexpr const char* InterruptedHint = "stopped before its end: upload to it again";

// Advice for an error number of the link; nullptr when it has none of its
// own.
const char* ErrnoHint(int Errno)
{
    // Only numbers with a cause the user can act on are listed; for the rest the caller falls back
    // to OtherErrnoHint.
    switch (Errno) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EADDRNOTAVAIL: return NoRouteHint;
    case ECONNREFUSED: return RefusedHint;
    case EMSGSIZE: return LongReplyHint;
    case EMFILE:
    case ENFILE: return NoSocketHint;
    default: return nullptr;
    }
}

std::string OtherErrnoHint(int Errno)
{
    return "the link reported Error = " + std::to_string(Errno) + " (" + std::strerror(Errno) +
           "): check the interface and the address (kelvo-upload --check)";
}

// The tests follow the order in which a run moves on: endings with a fixed answer, then the
// password, its wait, the blocks and the end. With 10 image blocks and 3 answered, a time-out
// gives "block 4" and an invalid ACK "block 3"; a time-out after all 10 gives "end".
std::string Stage(const TOutcome& Outcome, int ImageBlocks)
{
    switch (Outcome.Ending) {
    case TRunEnding::Ok: return "done";
    case TRunEnding::Skipped:
    case TRunEnding::NotStarted:
    case TRunEnding::NotReached:
    case TRunEnding::NoFileSelected:
    case TRunEnding::Running: return "";
    default: break;
    }
    if (!Outcome.PasswordSent)
        return "before-password";
    if (!Outcome.PasswordWaitOver)
        return "password-wait";
    // The bar counts a reply as it is taken: a refused block is answered,
    // a silent one is not.
    const int block = Outcome.Ending == TRunEnding::InvalidAck ? Outcome.Blocks : Outcome.Blocks + 1;
    // One past the last image block stands for the end datagram.
    if (block > ImageBlocks)
        return "end";
    return "block " + std::to_string(block);
}

}  // namespace

TDiagnosis Diagnose(const TOutcome& Outcome, int ImageBlocks)
{
    TDiagnosis diagnosis;
    diagnosis.Stage = Stage(Outcome, ImageBlocks);
    // Compares the whole text, so "block 10" does not count as the first block.
    const bool firstBlock = diagnosis.Stage == "block 1";
    // Null either because the outcome has no error number or because that number has no advice of
    // its own; the time-out case looks at Errno again to tell the two apart.
    const char* errnoHint = Outcome.Errno ? ErrnoHint(*Outcome.Errno) : nullptr;
    // Without a default label, a compiler can warn when a new ending is not handled here. The
    // endings in the first group leave Hint empty.
    switch (Outcome.Ending) {
    case TRunEnding::Ok:
    case TRunEnding::Skipped:
    case TRunEnding::NotStarted:
    case TRunEnding::NotReached:
    case TRunEnding::NoFileSelected:
    case TRunEnding::Running: break;
    case TRunEnding::NoLink: diagnosis.Hint = NoSocketHint; break;
    case TRunEnding::InvalidAck: diagnosis.Hint = firstBlock ? RefusedFirstHint : RefusedLaterHint; break;
    case TRunEnding::TimeOut:
        // A time-out that follows an error of the link has that error for
        // its cause.
        if (errnoHint != nullptr)
            diagnosis.Hint = errnoHint;
        else if (Outcome.Errno)
            diagnosis.Hint = OtherErrnoHint(*Outcome.Errno);
        else
            diagnosis.Hint = firstBlock || diagnosis.Stage == "password-wait" ? SilentFirstHint : SilentLaterHint;
        break;
    case TRunEnding::SocketError:
        // A socket error always gets a hint; without a recorded number, 0 is used.
        diagnosis.Hint = errnoHint != nullptr ? errnoHint : OtherErrnoHint(Outcome.Errno.value_or(0));
        break;
    case TRunEnding::OpenFailed:
    case TRunEnding::ReadFailed: diagnosis.Hint = PackageHint; break;
    case TRunEnding::AddressRefused: diagnosis.Hint = AddressHint; break;
    case TRunEnding::Interrupted: diagnosis.Hint = InterruptedHint; break;
    }
    return diagnosis;
}

}  // namespace KelvoUploadTool
