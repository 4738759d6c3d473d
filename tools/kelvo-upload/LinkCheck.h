// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-upload --check: the host's side of the link to each device, asked
// of the kernel, and one ICMP echo to each device, all at once. Nothing is
// sent to the device's port (a datagram there is a password).
//
// The route and the interface come from rtnetlink (as "ip route get" and
// "ip link" ask); the echo goes out on an unprivileged ping socket where
// net.ipv4.ping_group_range lets this user open one, else on a raw socket.
// Only an echo reply makes a device reachable; the neighbour table's
// hardware address (the device's, or its gateway's) is shown beside it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace KelvoUploadTool {

enum class TLinkVerdict { NoRoute, InterfaceDown, NoCarrier, NoAnswer, Reachable };

struct TLinkCheck {
    std::string Device;
    bool Routed = false;               // the kernel has a route to it
    bool OnLink = false;               // no gateway: the device is on that link
    std::string Gateway;               // the gateway, for a route through one
    std::string Interface;             // the route's, or the one whose network holds the device
    std::string Source;                // the source address the route gives
    std::optional<bool> Up;            // the interface is up (none: no interface)
    std::optional<bool> Carrier;       // it has a carrier
    bool Echo = false;                 // an echo reply came back
    bool EchoRefused = false;          // the host let no echo request out (no ICMP socket)
    std::string HardwareAddress;       // resolved on the link (the device's, or the gateway's)
    TLinkVerdict Verdict = TLinkVerdict::NoRoute;
    std::string Hint;                  // "" when reachable
};

// How long the echo replies are waited for, for all devices together.
inline constexpr std::chrono::milliseconds EchoWait{2000};

// Devices are dotted IPv4 addresses, checked already. The results in the
// same order. Why is set, and nothing returned, when the kernel cannot be
// asked at all (no netlink socket).
std::vector<TLinkCheck> CheckLinks(const std::vector<std::string>& Devices, std::string& Why);

const char* VerdictName(TLinkVerdict Verdict);

// The table for a terminal, and one JSON object a line.
std::string CheckTable(const std::vector<TLinkCheck>& Checks);
std::string CheckJson(const std::vector<TLinkCheck>& Checks, int ExitStatus);

}  // namespace KelvoUploadTool
