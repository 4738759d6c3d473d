// SPDX-License-Identifier: GPL-3.0-or-later
// How an upload run ended: the one vocabulary of every front end. The window
// turns an ending into its box and sounds; kelvo-upload's reports and JSON,
// the history and the rollout rules use the ending's name, and only that
// name is ever stored or printed.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

enum class TRunEnding {
    Running,         // not ended (yet)
    Ok,              // every block answered, and the link reported no error
    InvalidAck,      // a reply other than 0x06
    TimeOut,         // no reply in time
    OpenFailed,      // the package file could not be opened: nothing sent
    ReadFailed,      // the package file could not be read: nothing unread was sent
    AddressRefused,  // the device address could not be read: nothing sent
    SocketError,     // the blocks went, but the link reported an error on the way
    Interrupted,     // ended by its driver before its own end
    Skipped,         // not run: the device has the image already
    NotStarted,      // not run: held back, or stopped before its turn
    NoFileSelected,  // not run: Upload without a package
};

namespace RunEnding {

// The name of each ending, in the enumeration's order. The four ways a run
// fails on the loader's side share the name "error".
inline constexpr std::array<std::string_view, 12> Names = {
    "unknown", "ok",    "invalid-ack", "time-out",    "error",   "error",
    "error",   "error", "interrupted", "skipped", "not-started", "not-started",
};

}  // namespace RunEnding

constexpr std::string_view EndingName(TRunEnding Ending)
{
    return RunEnding::Names[static_cast<std::size_t>(Ending)];
}

// The loader's side failed: the package, the address or the link.
constexpr bool IsError(TRunEnding Ending)
{
    return Ending == TRunEnding::OpenFailed || Ending == TRunEnding::ReadFailed ||
           Ending == TRunEnding::AddressRefused || Ending == TRunEnding::SocketError;
}

// The device did not get the image from a run that began.
constexpr bool IsFailure(TRunEnding Ending)
{
    return Ending == TRunEnding::InvalidAck || Ending == TRunEnding::TimeOut || IsError(Ending);
}

// The endings a run that began can have, one of each name, in the order the
// history lists them.
inline constexpr std::array<TRunEnding, 5> RecordedEndings = {
    TRunEnding::Ok, TRunEnding::InvalidAck, TRunEnding::TimeOut, TRunEnding::SocketError, TRunEnding::Interrupted,
};
