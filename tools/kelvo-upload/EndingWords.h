// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-upload's words for how a device's run ended: the "message" of its
// reports. The engine gives endings as values; these are this program's
// texts for them.
#pragma once

#include "upload/Fleet.h"

#include <string>

namespace KelvoUploadTool {

// The ending in words: the rollout's reason when it gave one, else the
// ending's own words; "" for a run that ended ok.
std::string EndingWords(const KelvoUpload::TOutcome& Outcome);

}  // namespace KelvoUploadTool
