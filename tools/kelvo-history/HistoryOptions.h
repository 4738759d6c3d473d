// SPDX-License-Identifier: GPL-3.0-or-later
// The command line of kelvo-history: one parse function from the arguments
// to the options, and the --help text.
#pragma once

#include "tools/common/ExitStatus.h"
#include "tools/common/ToolOptions.h"

#include <optional>
#include <string>
#include <vector>

namespace KelvoHistoryTool {

// Exit statuses: 1 the history cannot be read, or the output not written.
using KelvoTool::ExitFailed;
using KelvoTool::ExitOk;
using KelvoTool::ExitUsage;

enum class TView {
    Latest,   // the latest run of every device
    Device,   // every run of one device
    Package,  // which devices have an image
};

enum class TFormat { Table, Json, Csv, Metrics };

struct THistoryOptions {
    bool Help = false;
    bool Version = false;
    TView View = TView::Latest;
    std::string Device;                   // --device, as given (a checked address)
    std::string Package;                  // --package, as given
    std::optional<std::string> Since;     // --since, as the history's time form
    std::optional<std::string> Result;    // --result
    TFormat Format = TFormat::Table;
    std::optional<std::string> History;   // --history
    std::optional<std::string> Export;    // --export: write a copy there, show nothing
};

using KelvoTool::EUsage;

// Args are the arguments after the program name. Throws EUsage.
THistoryOptions ParseHistoryArgs(const std::vector<std::string>& Args);

const char* HelpText();

}  // namespace KelvoHistoryTool
