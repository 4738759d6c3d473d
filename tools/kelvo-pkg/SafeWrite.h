// SPDX-License-Identifier: GPL-3.0-or-later
// Writing a whole file so that readers only ever see the old file or the
// complete new one: the bytes go to a temporary file in the same directory,
// are flushed to the disk and then renamed into place.
#pragma once

#include <string>
#include <string_view>

namespace KelvoPkg {

// Writes Bytes to Path. Without Replace an existing Path is never touched (the
// rename itself refuses it, so a file that appears meanwhile is safe too);
// with Replace only a regular file is replaced (see RefuseUnreplaceable).
// Throws Exception with a message naming Path on any failure; the temporary
// file is then gone and Path is as it was.
// Private: readable and writable by the owner alone (0600), for a secret key;
// otherwise the mode the umask gives. Sync: the file is on the disk before it
// is renamed into place; without, a crash may leave it empty, which suits a
// file written again and again for readers of the moment (metrics) and keeps
// a slow disk from holding its writer up.
void WriteFileAtomically(const std::string& Path, std::string_view Bytes, bool Replace, bool Private = false,
                         bool Sync = true);

// Throws Exception when something stands at Path that a write never replaces:
// a directory, a symbolic link (its target is not written through it), a
// device, a FIFO or a socket. Nothing there, or a regular file, passes.
void RefuseUnreplaceable(const std::string& Path);

// What kind of file Mode (a stat mode) tells, as "a FIFO", "a directory", ...
std::string KindOfFile(unsigned Mode);

// Makes SIGINT, SIGTERM and SIGHUP remove a temporary file that is being
// written before the program ends. For programs, not for tests.
void RemoveTemporaryFileOnSignals();

}  // namespace KelvoPkg
