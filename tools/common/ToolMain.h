// SPDX-License-Identifier: GPL-3.0-or-later
// main() of every tool: memory that cannot be had ends it cleanly, and what
// it printed must have reached standard output.
#pragma once

#include <optional>
#include <string>

namespace KelvoTool {

// Runs a tool's Main: memory that cannot be had, anywhere, ends the tool
// with one line and status 1, never an abort.
int RunMain(const char* Program, int (*Main)(int, char**), int Argc, char** Argv);

// Hands everything printed to standard output (through std::cout or C's
// stdio) to the file behind it. Nothing when all of it arrived, else the
// reason ("No space left on device"): a full disk or a closed pipe behind
// standard output is a failure of the tool.
std::optional<std::string> StandardOutputError();
// The same as the line a tool tells it in: "cannot write to standard
// output: No space left on device".
std::optional<std::string> StandardOutputFailure();

// Prints Text (the answer to --help or --version) to standard output: the
// status, ExitOk, or ExitFailed with Program's line on standard error when
// it did not all arrive.
int Answer(const char* Program, const std::string& Text);

}  // namespace KelvoTool
