// SPDX-License-Identifier: GPL-3.0-or-later
// What every command-line tool says alike: its version with the copyright
// and licence, its help with where to report bugs, and how a wrong command
// line is told.
#pragma once

#include <string>

namespace KelvoTool {

// The answer to --version.
inline std::string VersionAnswer(const std::string& Program)
{
    return Program + " " KELVO_VERSION "\n"
           "Copyright (C) " KELVO_RELEASE_YEAR " The Kelvo Loader developers\n"
           "License GPLv3+: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.\n"
           "This is free software: you are free to change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n";
}

// The last lines of every --help.
inline constexpr const char* BugReport =
    "Report bugs to <" KELVO_BUG_ADDRESS ">.\n"
    "Kelvo Loader home page: <" KELVO_HOMEPAGE ">.\n";

// The answer to --help: the tool's text, a blank line, where bugs go.
inline std::string HelpAnswer(const std::string& Help) { return Help + "\n" + BugReport; }

inline std::string UnknownOption(const std::string& Option) { return "unknown option '" + Option + "'"; }

// The line after any complaint about the command line.
inline std::string TryHelp(const std::string& Program) { return "Try '" + Program + " --help'.\n"; }

}  // namespace KelvoTool
