// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel's arrival stamps on received datagrams (SO_TIMESTAMPNS), made
// sure of. The kernel stamps datagrams as they arrive only while some socket
// has asked for stamps, and it begins doing so some milliseconds after the
// first one asks (the switch is left to a kernel worker); until then each
// datagram gets the moment it is read instead. A socket held for the rest of
// the process keeps the stamping on once a datagram has shown that it is.
// POSIX only.
#pragma once

#include <chrono>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>

namespace ArrivalStamps {

// The stamp the kernel gave a datagram read with recvmsg() (SCM_TIMESTAMPNS
// in its control data), or nothing.
std::optional<std::chrono::system_clock::time_point> Of(msghdr& Message);

// Returns once the kernel stamps datagrams as they arrive, and keeps it so
// for the life of the process. The first call (and any call after a failed
// one) proves it with a datagram from Address to itself. Throws
// std::runtime_error with the reason when that cannot be shown.
void MakeSure(in_addr Address);

}  // namespace ArrivalStamps
