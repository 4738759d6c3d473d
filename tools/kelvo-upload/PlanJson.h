// SPDX-License-Identifier: GPL-3.0-or-later
// What a dry run prints with --json, one JSON object a line: a "plan" object
// per device in the plan's order, then the "summary" with the plan's counts,
// the retries as they would be made, the exit status and the package's
// signature verdict.
#pragma once

#include "rollout/Rollout.h"
#include "tools/kelvo-upload/PackageCheck.h"

#include <string>
#include <vector>

namespace KelvoUploadTool {

std::string PlanJson(const KelvoRollout::TPlanEntry& Entry);

struct TDryRunRetries {
    int Retries = 0;
    long long DelayMs = 0;
};
std::string DryRunSummaryJson(const KelvoRollout::TPlanCounts& Counts, const TDryRunRetries& Retries,
                              int ExitStatus, const TVerdict& Verdict);

}  // namespace KelvoUploadTool
