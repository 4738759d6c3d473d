// SPDX-License-Identifier: GPL-3.0-or-later
// What the upload history tells a fleet dashboard: the Prometheus text
// exposition format (version 0.0.4), as node_exporter's textfile collector
// and a Prometheus server read it. Per device: the latest run's result and
// its time, that run's package as an _info series, the time of the last
// success, and counters of the runs that ended, by result, and of the stray
// replies dropped. kelvo-history prints it for the whole history and
// kelvo-upload writes it for its own rollout, from the same function.
#pragma once

#include "history/History.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace KelvoHistory {

// One device's runs, summed up.
struct TDeviceMetrics {
    TRunRecord Last;                          // its latest run
    std::optional<std::string> LastSuccess;   // when its latest ok run ended
    std::map<std::string, std::int64_t> Ended;  // runs that ended, by result
    std::int64_t StrayReplies = 0;
};

// The metrics of the devices, in the order given; every metric family has
// its HELP and TYPE lines, also when no device is given.
std::string MetricsText(const std::vector<TDeviceMetrics>& Devices);

// The metrics of every device in History, in no particular order. Throws
// EHistory as History's reads do.
std::vector<TDeviceMetrics> DeviceMetrics(THistory& History);

// Seconds since 1970 of one of the history's times (2026-12-15T14:13:01.123Z);
// nothing when the text is no such time.
std::optional<double> EpochSeconds(const std::string& IsoTime);

}  // namespace KelvoHistory
