// SPDX-License-Identifier: GPL-3.0-or-later
// Where a run ended and what to try: the stage (before the password, the
// password wait, block N, the end datagram) learned from the run's outcome,
// and one line of advice for each cause. Every text of advice is here and
// only here; the result lines, the JSON, the history and the Ansible module
// all carry these.
#pragma once

#include "upload/Fleet.h"

#include <string>

namespace KelvoUploadTool {

struct TDiagnosis {
    // "before-password", "password-wait", "block N", "end" or "done"; ""
    // for a device that never started (skipped, not started).
    std::string Stage;
    // One line of what to try; "" when there is nothing to mend.
    std::string Hint;
};

TDiagnosis Diagnose(const KelvoUpload::TOutcome& Outcome, int ImageBlocks);

// What to try when the package itself was refused (its signature), before
// any run.
inline constexpr const char* RefusedPackageHint =
    "nothing was sent; kelvo-pkg verify shows what the package's signature holds, and kelvo-pkg sign signs it "
    "with a key the devices' hosts trust";

}  // namespace KelvoUploadTool
