// SPDX-License-Identifier: GPL-3.0-or-later
// SIGINT, SIGTERM and SIGHUP (the terminal closed) for kelvo-upload: the handler records the signal and
// writes one byte to a pipe that is never read, so the pipe stays readable
// and every sleeping upload wakes and ends (the self-pipe way; only
// async-signal-safe calls in the handler).
#pragma once


namespace KelvoUploadTool {

// Installs the handlers (without SA_RESTART, so a blocking read of the
// password prompt returns too) and makes the pipe. False when the pipe
// cannot be made.
bool InstallStopSignals();

// The signal that asked to stop, 0 while none did.
int StopSignal();

// The pipe's read end: readable once a stop was asked for.
int StopWakeFd();

}  // namespace KelvoUploadTool
