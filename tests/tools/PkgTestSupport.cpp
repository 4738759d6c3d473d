#include "tests/tools/PkgTestSupport.h"

#include "tools/kelvo-pkg/PkgCommands.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

namespace PkgTest {

TScratchDir::TScratchDir()
{
    char name[] = "/tmp/kelvo-pkg-test-XXXXXX";
    if (mkdtemp(name) == nullptr)
        throw std::runtime_error("cannot make a scratch directory");
    FPath = name;
}

TScratchDir::~TScratchDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
}

std::string TScratchDir::Write(const std::string& Name, const std::string& Content) const
{
    const std::string path = File(Name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(Content.data(), static_cast<std::streamsize>(Content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

std::optional<std::string> TScratchDir::Read(const std::string& Name) const
{
    std::ifstream in(File(Name), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> TScratchDir::Names() const
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(FPath))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Pattern(std::size_t Size, unsigned Seed)
{
    std::string bytes(Size, '\0');
    unsigned state = Seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < Size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>((state >> 16) ^ i);
    }
    return bytes;
}

TRun Pkg(const std::vector<std::string>& Args)
{
    std::ostringstream out, err;
    TRun run;
    run.Status = KelvoPkg::RunKelvoPkg(Args, out, err);
    run.Out = out.str();
    run.Err = err.str();
    return run;
}

TRun PkgProgram(const std::vector<std::string>& Args, std::optional<long> FileSizeLimit)
{
    TScratchDir captured;
    const std::string outPath = captured.File("out"), errPath = captured.File("err");
    std::vector<std::string> argv{KELVO_PKG_PROGRAM};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("cannot start kelvo-pkg");
    if (child == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        if (FileSizeLimit) {
            // A write past the limit then fails with EFBIG instead of ending
            // the program.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{static_cast<rlim_t>(*FileSizeLimit), static_cast<rlim_t>(*FileSizeLimit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(127);
        }
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    TRun run;
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.Out = captured.Read("out").value_or("");
    run.Err = captured.Read("err").value_or("");
    return run;
}

}  // namespace PkgTest
