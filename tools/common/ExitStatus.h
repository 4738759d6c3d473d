// SPDX-License-Identifier: GPL-3.0-or-later
// The exit statuses every tool ends with; a tool's man page says which of
// them it uses and when.
#pragma once

namespace KelvoTool {

constexpr int ExitOk = 0;       // done: every device got the package, the file was written, ...
constexpr int ExitFailed = 1;   // a file could not be read or written, some device failed
constexpr int ExitUsage = 2;    // a wrong command line (or device list, or password)
constexpr int ExitRefused = 3;  // a package's signature refused
constexpr int ExitSignalBase = 128;  // + the signal's number: 130 SIGINT, 143 SIGTERM, 129 SIGHUP

}  // namespace KelvoTool
