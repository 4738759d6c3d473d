// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/PlanJson.h"

#include "text/Json.h"

namespace KelvoUploadTool {

// Builds a dry run's JSON as text, one closed object for a planned device and one for the summary,
// each without a line end, so that is left to the caller.
std::string PlanJson(const KelvoRollout::TPlanEntry& Entry)
{
    // The device is a checked address; its bytes are quoted all the same.
    return "{\"event\":\"plan\",\"device\":" + KelvoText::JsonQuoteUtf8(Entry.Device) +
           ",\"action\":\"" + KelvoRollout::ActionName(Entry.Action) + "\",\"stage\":\"" +
           KelvoRollout::StageName(Entry.Stage) + "\"}";
}

// VerdictJson is appended right after the exit number with no comma between, so any fields it
// gives must bring their own leading comma.
std::string DryRunSummaryJson(const KelvoRollout::TPlanCounts& Counts, const TDryRunRetries& Retries,
                              int ExitStatus, const TVerdict& Verdict)
{
    return "{\"event\":\"summary\",\"dry_run\":true,\"devices\":" + std::to_string(Counts.Devices) +
           ",\"upload\":" + std::to_string(Counts.Upload) + ",\"skip\":" + std::to_string(Counts.Skip) +
           ",\"retries\":" + std::to_string(Retries.Retries) + ",\"retry_delay_ms\":" +
           std::to_string(Retries.DelayMs) + ",\"exit\":" + std::to_string(ExitStatus) + VerdictJson(Verdict) + "}";
}

}  // namespace KelvoUploadTool
