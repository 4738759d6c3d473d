// SPDX-License-Identifier: GPL-3.0-or-later
// Where the upload history lives: one file per user,
// $XDG_STATE_HOME/kelvo-loader/history.sqlite3 (~/.local/state/... when the
// variable is unset), unless KELVO_HISTORY names another file or is "off".
#pragma once

#include <optional>
#include <string>

namespace KelvoHistory {

struct THistoryPlace {
    bool Off = false;        // KELVO_HISTORY=off
    std::string Path;        // the file, when not off
    bool Default = false;    // the per-user file (its folder is made when missing)
    std::string Problem;     // why no place could be found (no home folder)
};

// The place from the values of KELVO_HISTORY, XDG_STATE_HOME and HOME (null
// when unset); Home falls back to the user's entry in the password database.
THistoryPlace ResolveHistoryPlace(const char* KelvoHistory, const char* XdgStateHome, const char* Home);
THistoryPlace HistoryPlaceFromEnvironment();

// Makes the folder that holds Path and the missing ones above it, each
// readable by the user alone (0700). Returns false with the reason in Error.
bool MakeHistoryFolder(const std::string& Path, std::string& Error);

}  // namespace KelvoHistory
