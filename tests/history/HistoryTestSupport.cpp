// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/history/HistoryTestSupport.h"

#include "history/Sha256.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace HistoryTest {

KelvoHistory::TRunStart Start(const std::string& Device, const std::string& ImageSha256, const std::string& Started,
                              const std::string& Invocation)
{
    KelvoHistory::TRunStart run;
    run.Invocation = Invocation;
    run.Started = Started;
    run.Program = "kelvo-upload";
    run.Version = "1.0.0";
    run.User = "operator";
    run.Host = "maint-host";
    run.Device = Device;
    run.PackageName = "kelvo-3.2.upg";
    run.Description = "Kelvo v3 firmware 3.2";
    run.ImageSha256 = ImageSha256;
    run.ImageBytes = 32768;
    run.PlannedBlocks = 256;
    return run;
}

KelvoHistory::TRunEnd End(const std::string& Result, int Blocks, std::optional<int> Errno, double Seconds,
                          const std::string& Ended)
{
    return {Ended, Blocks, Result, Errno, Seconds};
}

std::string ShaOf(const std::string& Image) { return KelvoHistory::Sha256Hex(Image); }

void WriteFile(const std::string& Path, const std::string& Content)
{
    std::ofstream out(Path, std::ios::binary);
    out << Content;
    ASSERT_TRUE(out.good()) << Path;
}

namespace {

std::string Slurp(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TToolRun RunTool(const TScratchDir& Scratch, const std::string& Program, const std::vector<std::string>& Args,
                 const std::map<std::string, std::string>& Env)
{
    static int count = 0;
    const std::string tag = std::to_string(++count);
    const std::string out = Scratch.File("tool-out-" + tag), err = Scratch.File("tool-err-" + tag);
    std::vector<std::string> argv = {Program};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strstr(*entry, "SAN_OPTIONS=") != nullptr)
            env.push_back(*entry);
    for (const auto& [name, value] : Env)
        env.push_back(name + "=" + value);
    std::vector<char*> argp, envp;
    for (std::string& text : argv)
        argp.push_back(text.data());
    argp.push_back(nullptr);
    for (std::string& text : env)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argp[0], &files, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    TToolRun run;
    if (failed != 0) {
        ADD_FAILURE() << "cannot start " << Program << ": " << std::strerror(failed);
        return run;
    }
    // A program that hangs is killed after a minute and fails the test.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << Program << " did not end within a minute";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    run.Out = Slurp(out);
    run.Err = Slurp(err);
    return run;
}

std::vector<std::string> Lines(const std::string& Text)
{
    std::vector<std::string> lines;
    std::istringstream in(Text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace HistoryTest
