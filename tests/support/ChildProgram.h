// SPDX-License-Identifier: GPL-3.0-or-later
// A built program run by a test as a user runs it: as its own process, with
// the environment and standard input the test chooses, its output caught in
// files; one that hangs is killed and fails the test. On a terminal of its
// own, a run answers the prompts it shows.
#pragma once

#include "tests/support/ScratchDir.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// What a program is started with.
struct TProgramStart {
    // The program's path first, then its arguments.
    std::vector<std::string> Argv;
    // Clean: PATH=/usr/bin:/bin, this process's sanitizer settings
    // (*SAN_OPTIONS) and Env, nothing else. Inherited: this process's whole
    // environment, each name of Env set to its value, the names in Unset left
    // out.
    enum class TEnvironment { Clean, Inherited } Environment = TEnvironment::Clean;
    std::map<std::string, std::string> Env;
    std::vector<std::string> Unset;
    // Standard input: /dev/null, the bytes of Stdin (from a file), the file
    // StdinPath, or this process's own.
    enum class TInput { DevNull, Bytes, File, Inherited } Input = TInput::DevNull;
    std::string Stdin;
    std::string StdinPath;
    // A session of its own, so no controlling terminal.
    bool NewSession = false;
    // Standard output into this file (then not caught) instead of a caught one.
    std::string OutPath;
    // Standard error into the same file as standard output.
    bool ErrToOut = false;
    // A file size limit in bytes; a write beyond it then fails with EFBIG
    // instead of ending the program.
    std::optional<long> FileSizeLimit;
};

struct TProgramRun {
    int Status = -1;  // the exit status; 128 + N after death by signal N
    std::string Out;
    std::string Err;
};

// A started program. A program that cannot be started fails the test.
class TChildProgram {
public:
    explicit TChildProgram(const TProgramStart& Start);
    ~TChildProgram();  // kills a program still running
    TChildProgram(TChildProgram&& Other) noexcept;
    TChildProgram& operator=(TChildProgram&&) = delete;
    TChildProgram(const TChildProgram&) = delete;
    TChildProgram& operator=(const TChildProgram&) = delete;

    bool Started() const { return FPid > 0; }
    pid_t Pid() const { return FPid; }
    void Signal(int Number) const;
    // What the program has written to its standard output so far.
    std::string OutputSoFar() const;
    // Waits until the output holds Text; false after Timeout.
    bool WaitForOutput(const std::string& Text, std::chrono::milliseconds Timeout = std::chrono::seconds(30)) const;
    // Waits for the end; a program still running after Timeout is killed and
    // the test fails.
    TProgramRun Wait(std::chrono::milliseconds Timeout = std::chrono::seconds(60));

private:
    std::string FName;
    std::unique_ptr<TScratchDir> FFiles;  // the caught output and the input given
    std::string FOut, FErr;
    pid_t FPid = -1;
};

// Runs a program to its end (see TChildProgram::Wait).
TProgramRun RunProgram(const TProgramStart& Start, std::chrono::milliseconds Timeout = std::chrono::seconds(60));

// What a program on a terminal showed, and how many prompts it was answered.
struct TTerminalRun {
    std::string Seen;
    int Status = -1;  // the exit status; 128 + N after death by signal N
    std::size_t Answered = 0;
};

// Typed once the terminal has shown Prompt (after the prompt answered before).
struct TPromptAnswer {
    std::string Prompt;
    std::string Typed;
};

// Runs a program with a new terminal (of Columns columns, 24 rows, when given)
// as its controlling terminal and its standard input and output, typing each
// answer once its prompt shows. Start's Input, NewSession and output are not
// used. A program still running after Timeout is killed and the test fails.
TTerminalRun RunOnTerminal(const TProgramStart& Start, const std::vector<TPromptAnswer>& Answers,
                           std::chrono::milliseconds Timeout, std::optional<int> Columns = std::nullopt);
