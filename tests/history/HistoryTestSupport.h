// SPDX-License-Identifier: GPL-3.0-or-later
// Rows for history tests, warnings caught, and the built programs run as a
// user runs them.
#pragma once

#include "history/History.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/TestFiles.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace HistoryTest {

// A run of kelvo-upload that begins at Started.
KelvoHistory::TRunStart Start(const std::string& Device, const std::string& ImageSha256,
                              const std::string& Started = "2026-12-15T10:00:00.000Z",
                              const std::string& Invocation = "0b9d1c34-5c0e-4f6e-9a63-2f1d7d1b2a11");
KelvoHistory::TRunEnd End(const std::string& Result, int Blocks, std::optional<int> Errno, double Seconds,
                          const std::string& Ended = "2026-12-15T10:00:07.500Z");

std::string ShaOf(const std::string& Image);

// Collects the warnings a history gives.
struct TWarnings {
    std::vector<std::string> Messages;
    KelvoHistory::THistory::TWarn Sink()
    {
        return [this](const std::string& Message) { Messages.push_back(Message); };
    }
};

using TToolRun = TProgramRun;

// Runs Program with Args, standard input from /dev/null, its output caught;
// the environment holds PATH, the sanitizers' settings and Env alone.
TToolRun RunTool(const std::string& Program, const std::vector<std::string>& Args,
                 const std::map<std::string, std::string>& Env = {});

}  // namespace HistoryTest
