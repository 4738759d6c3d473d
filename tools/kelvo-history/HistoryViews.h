// SPDX-License-Identifier: GPL-3.0-or-later
// What kelvo-history shows: the runs of a view, filtered, as lines.
#pragma once

#include "history/History.h"
#include "tools/kelvo-history/HistoryOptions.h"

#include <optional>
#include <string>
#include <vector>

namespace KelvoHistoryTool {

struct TLine {
    KelvoHistory::TRunRecord Run;
    std::optional<bool> HasImage;  // in the package view
};

// The lines of the view the options ask for, filtered by --since and
// --result: the latest run of every device (and, in the package view,
// whether the device has the image ImageSha256), or every run of one device.
// Devices in address order. Throws KelvoHistory::EHistory.
std::vector<TLine> ViewLines(KelvoHistory::THistory& History, const THistoryOptions& Options,
                             const std::string& ImageSha256);

// Orders devices by their addresses' numbers (10.0.0.9 before 10.0.0.10).
bool AddressBefore(const std::string& A, const std::string& B);

// The SHA-256 that --package names: the value itself (in lower case), or
// that of the image an upload of the package file sends. Throws EUsage.
std::string PackageImageSha256(const std::string& Package);

}  // namespace KelvoHistoryTool
