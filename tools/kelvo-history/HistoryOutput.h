// SPDX-License-Identifier: GPL-3.0-or-later
// How kelvo-history writes its lines: a table for people, JSON lines or CSV
// for scripts.
#pragma once

#include "tools/kelvo-history/HistoryOptions.h"
#include "tools/kelvo-history/HistoryViews.h"

#include <string>
#include <vector>

namespace KelvoHistoryTool {

// The whole output of a view. In the package view ImageSha256 is the image
// asked about (the table ends with a count of who has it).
std::string FormatTable(TView View, const std::vector<TLine>& Lines, const std::string& ImageSha256);
std::string FormatJson(const std::vector<TLine>& Lines);
std::string FormatCsv(TView View, const std::vector<TLine>& Lines);

}  // namespace KelvoHistoryTool
