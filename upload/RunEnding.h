// SPDX-License-Identifier: GPL-3.0-or-later
// How an upload run ended: the one vocabulary of every front end. Each
// ending keeps its cause. The window turns an ending into its box and
// sounds; kelvo-upload's reports, the history and the rollout rules use the
// ending's result name, which is what they have always printed and stored
// (the loader-side errors share "error", the runs that never began share
// "not-started"), and the reports add the precise cause name beside it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace KelvoUpload {

enum class TRunEnding {
    Running,         // not ended (yet)
    Ok,              // every block answered, and the link reported no error
    InvalidAck,      // a reply other than 0x06
    TimeOut,         // no reply in time
    OpenFailed,      // the package file could not be opened: nothing sent
    ReadFailed,      // the package file could not be read: nothing unread was sent
    AddressRefused,  // the device address could not be read: nothing sent
    NoLink,          // the link could not get a socket: nothing sent
    SocketError,     // the blocks went, but the link reported an error on the way
    Interrupted,     // ended by its driver before its own end
    Skipped,         // not run: the device has the image already
    NotStarted,      // not run: held back by the rollout (canary stage, failure budget)
    NotReached,      // not run: stopped before its turn
    NoFileSelected,  // not run: Upload without a package
};

namespace RunEnding {

inline constexpr std::size_t Count = static_cast<std::size_t>(TRunEnding::NoFileSelected) + 1;

// The precise name of each ending, in the enumeration's order.
inline constexpr std::array<std::string_view, Count> CauseNames = {
    "unknown",        "ok",          "invalid-ack", "time-out", "open-failed", "read-failed",      "address-refused",
    "no-link",        "socket-error", "interrupted", "skipped",  "not-started", "not-reached", "no-file-selected",
};

// The result name of each ending, as reports print it and the history
// stores it.
inline constexpr std::array<std::string_view, Count> Names = {
    "unknown", "ok",          "invalid-ack", "time-out",    "error",       "error",       "error",
    "error",   "error",       "interrupted", "skipped",     "not-started", "not-started", "not-started",
};

constexpr bool EveryNameGiven(const std::array<std::string_view, Count>& Table)
{
    for (const std::string_view name : Table)
        if (name.empty())
            return false;
    return true;
}
static_assert(EveryNameGiven(CauseNames) && EveryNameGiven(Names), "every ending has its names");

}  // namespace RunEnding

// The result name: what reports print as the result and the history stores.
constexpr std::string_view EndingName(TRunEnding Ending)
{
    return RunEnding::Names[static_cast<std::size_t>(Ending)];
}

// The precise name, one for each ending.
constexpr std::string_view CauseName(TRunEnding Ending)
{
    return RunEnding::CauseNames[static_cast<std::size_t>(Ending)];
}

// The loader's side failed: the package, the address or the link.
constexpr bool IsError(TRunEnding Ending)
{
    return Ending == TRunEnding::OpenFailed || Ending == TRunEnding::ReadFailed ||
           Ending == TRunEnding::AddressRefused || Ending == TRunEnding::NoLink || Ending == TRunEnding::SocketError;
}

// The device did not get the image from a run that began.
constexpr bool IsFailure(TRunEnding Ending)
{
    return Ending == TRunEnding::InvalidAck || Ending == TRunEnding::TimeOut || IsError(Ending);
}

// No run began for the device: held back, or stopped before its turn.
constexpr bool NeverBegan(TRunEnding Ending)
{
    return Ending == TRunEnding::NotStarted || Ending == TRunEnding::NotReached;
}

// The endings a run that began can have, one of each name, in the order the
// history lists them.
inline constexpr std::array<TRunEnding, 5> RecordedEndings = {
    TRunEnding::Ok, TRunEnding::InvalidAck, TRunEnding::TimeOut, TRunEnding::SocketError, TRunEnding::Interrupted,
};

}  // namespace KelvoUpload
