// SPDX-License-Identifier: GPL-3.0-or-later
// The facts a history row takes from the machine: the time, the user, the
// host, and an id for one invocation of a program.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace KelvoHistory {

// UTC, ISO 8601 with milliseconds: 2026-12-15T14:13:01.123Z.
std::string IsoTime(std::chrono::system_clock::time_point When);
inline std::string IsoNow() { return IsoTime(std::chrono::system_clock::now()); }

// A date or time given by a user, as the same form, for comparing with the
// history's times: YYYY-MM-DD, or that with THH:MM, THH:MM:SS or
// THH:MM:SS.mmm after it (a blank in place of the T, a Z at the end
// allowed); always UTC. Nothing when the text is no such date.
std::optional<std::string> ParseIsoTime(const std::string& Text);

// The name of the user running the program (its number when it has none).
std::string UserName();
std::string HostName();

// A new random id (UUID version 4 form).
std::string NewInvocationId();

}  // namespace KelvoHistory
