// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistoryPlace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KelvoHistory {

namespace {

// Chooses the path of the history file and makes the folders above it. The first usable source
// wins: KELVO_HISTORY, then XDG_STATE_HOME, then HOME, then the password database. Choosing makes
// nothing on the disk, so a caller looks at Off and Problem first and makes the folder afterwards.
// The choice takes its variables as arguments, and a thin wrapper reads them from the environment.
constexpr const char* FolderName = "kelvo-loader";
constexpr const char* FileName = "history.sqlite3";

std::string UserHome()
{
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

}  // namespace

THistoryPlace ResolveHistoryPlace(const char* KelvoHistory, const char* XdgStateHome, const char* Home)
{
    THistoryPlace place;
    // An empty value counts as unset. A named file leaves Default false, which tells the caller
    // not to make its folder.
    if (KelvoHistory != nullptr && *KelvoHistory != '\0') {
        if (std::strcmp(KelvoHistory, "off") == 0)
            place.Off = true;
        else
            place.Path = KelvoHistory;
        return place;
    }
    place.Default = true;
    // A relative XDG_STATE_HOME is invalid and ignored, as the base
    // directory rules say.
    if (XdgStateHome != nullptr && XdgStateHome[0] == '/') {
        place.Path = std::string(XdgStateHome) + "/" + FolderName + "/" + FileName;
        return place;
    }
    std::string home = Home != nullptr && Home[0] == '/' ? std::string(Home) : UserHome();
    if (home.empty() || home[0] != '/') {
        place.Problem = "no home folder to keep the upload history in (set KELVO_HISTORY=FILE or XDG_STATE_HOME)";
        return place;
    }
    // "/home/ann/" becomes "/home/ann"; a home of "/" is kept here and turned into an empty prefix
    // below, so neither gives a double slash.
    if (home.size() > 1 && home.back() == '/')
        home.pop_back();
    place.Path = (home == "/" ? std::string() : home) + "/.local/state/" + FolderName + "/" + FileName;
    return place;
}

THistoryPlace HistoryPlaceFromEnvironment()
{
    return ResolveHistoryPlace(std::getenv("KELVO_HISTORY"), std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
}

bool MakeHistoryFolder(const std::string& Path, std::string& Error)
{
    const std::size_t slash = Path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    const std::string folder = Path.substr(0, slash);
    // Makes one level per pass, from the top: "/a/b" gives "/a", then "/a/b". The search starts at
    // 1 to skip a leading slash, and the pass that finds no further slash handles the whole
    // folder.
    for (std::size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? folder : folder.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            Error = "cannot make the folder '" + part + "': " + std::strerror(errno);
            return false;
        }
        if (at == std::string::npos)
            break;
    }
    // mkdir's EEXIST also covers a plain file of that name, so the last level is checked to be a
    // folder; stat follows links, so a link to a folder will do.
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        Error = "'" + folder + "' is not a folder";
        return false;
    }
    return true;
}

}  // namespace KelvoHistory
