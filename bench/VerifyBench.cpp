// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-verify-bench: `kelvo-pkg verify` against `minisign -Vm` on the same
// signed package of 262,400 bytes, the two run side by side (one call of
// each in turn, so a busy machine slows both alike), and each program's own
// start (`--version`, `-v`) beside them: kelvo-pkg loads the shared C++
// runtime, which alone costs about as long as minisign's whole check, so the
// start is the floor under the whole call's ratio. Prints the time of a call
// and its page faults for each, and last
//   verify_ratio=R verify_work_ratio=W pkg_verify_ms=K minisign_verify_ms=M pkg_start_ms=S minisign_start_ms=T
// Target: verify_work_ratio <= 1.2 (the check beyond each program's start);
// verify_ratio, the whole calls', is shown beside it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t PackageBytes = 262400;  // a full image, the description, and more
constexpr int DefaultRounds = 300;
constexpr double Target = 1.2;

struct TCall {
    double Ms = 0;
    long Faults = 0;
    int Status = -1;
};

// Runs Argv to its end with its output thrown away; its time and page faults.
TCall Run(const std::vector<std::string>& Argv)
{
    std::vector<char*> argv;
    for (const std::string& arg : Argv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    TCall call;
    const Clock::time_point start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return call;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    call.Ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    call.Faults = usage.ru_minflt + usage.ru_majflt;
    call.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    posix_spawn_file_actions_destroy(&actions);
    return call;
}

bool Check(const TCall& Call, const char* What)
{
    if (Call.Status == 0)
        return true;
    std::fprintf(stderr, "kelvo-verify-bench: %s failed (status %d)\n", What, Call.Status);
    return false;
}

double Median(std::vector<double> Values)
{
    std::sort(Values.begin(), Values.end());
    return Values[Values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    std::string scratch;
    int rounds = DefaultRounds;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--scratch") == 0)
            scratch = argv[i + 1];
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    if (scratch.empty()) {
        std::fprintf(stderr, "Usage: kelvo-verify-bench --scratch FOLDER [--rounds N]\n");
        return 2;
    }
    const std::string package = scratch + "/verify-bench.upg";
    const std::string pub = scratch + "/verify-bench.pub", key = scratch + "/verify-bench.key";
    {
        std::vector<unsigned char> bytes(PackageBytes);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
        FILE* out = std::fopen(package.c_str(), "wb");
        if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
            std::fprintf(stderr, "kelvo-verify-bench: cannot write %s\n", package.c_str());
            return 1;
        }
    }
    unlink(pub.c_str());
    unlink(key.c_str());
    if (!Check(Run({KELVO_PKG_PROGRAM, "keygen", "-W", "-p", pub, "-s", key}), "kelvo-pkg keygen") ||
        !Check(Run({KELVO_PKG_PROGRAM, "sign", "-s", key, package}), "kelvo-pkg sign"))
        return 1;
    const std::vector<std::string> ours = {KELVO_PKG_PROGRAM, "verify", "-p", pub, package};
    const std::vector<std::string> theirs = {MINISIGN_PROGRAM, "-V", "-q", "-p", pub, "-m", package};
    if (!Check(Run(ours), "kelvo-pkg verify") || !Check(Run(theirs), "minisign -Vm"))
        return 1;
    const std::vector<std::string> oursStart = {KELVO_PKG_PROGRAM, "--version"};
    const std::vector<std::string> theirsStart = {MINISIGN_PROGRAM, "-v"};
    if (!Check(Run(oursStart), "kelvo-pkg --version") || !Check(Run(theirsStart), "minisign -v"))
        return 1;
    std::vector<double> oursMs, theirsMs, oursStartMs, theirsStartMs;
    long oursFaults = 0, theirsFaults = 0;
    for (int round = 0; round < rounds; ++round) {
        const TCall a = Run(ours);
        const TCall b = Run(theirs);
        const TCall c = Run(oursStart);
        const TCall d = Run(theirsStart);
        if (!Check(a, "kelvo-pkg verify") || !Check(b, "minisign -Vm") || !Check(c, "kelvo-pkg --version") ||
            !Check(d, "minisign -v"))
            return 1;
        oursMs.push_back(a.Ms);
        theirsMs.push_back(b.Ms);
        oursStartMs.push_back(c.Ms);
        theirsStartMs.push_back(d.Ms);
        oursFaults += a.Faults;
        theirsFaults += b.Faults;
    }
    const double oursMedian = Median(oursMs), theirsMedian = Median(theirsMs);
    const double oursStartMedian = Median(oursStartMs), theirsStartMedian = Median(theirsStartMs);
    const double ratio = oursMedian / theirsMedian;
    const double workRatio =
        std::max(0.0, oursMedian - oursStartMedian) / std::max(1e-3, theirsMedian - theirsStartMedian);
    std::printf("Verifying a signed package of %zu bytes, %d calls of each in turn (medians):\n", PackageBytes,
                rounds);
    std::printf("  kelvo-pkg verify  %7.3f ms  %5ld page faults a call\n", oursMedian, oursFaults / rounds);
    std::printf("  minisign -Vm      %7.3f ms  %5ld page faults a call\n", theirsMedian, theirsFaults / rounds);
    std::printf("  kelvo-pkg --version %5.3f ms  (its start: the C++ runtime loaded)\n", oursStartMedian);
    std::printf("  minisign -v       %7.3f ms\n", theirsStartMedian);
    std::printf("  target: verify_work_ratio <= %.1f %s (whole calls: %.2f)\n", Target,
                workRatio <= Target ? "met" : "NOT MET", ratio);
    std::printf("verify_ratio=%.2f verify_work_ratio=%.2f pkg_verify_ms=%.3f minisign_verify_ms=%.3f pkg_start_ms=%.3f "
                "minisign_start_ms=%.3f\n",
                ratio, workRatio, oursMedian, theirsMedian, oursStartMedian, theirsStartMedian);
    return 0;
}
