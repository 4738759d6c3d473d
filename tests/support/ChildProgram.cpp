// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/ChildProgram.h"

#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Cuts at the first '=' only, so "A=b=c" gives "A". An entry without '=' is returned whole.
std::string NameOf(const std::string& Entry) { return Entry.substr(0, Entry.find('=')); }

std::vector<std::string> Environment(const TProgramStart& Start)
{
    std::vector<std::string> env;
    // Replaces an entry of the same name instead of adding a second one, as which of two a program
    // would see is not certain. A PATH in Env thus takes the place of the clean PATH.
    const auto set = [&](const std::string& Name, const std::string& Value) {
        const auto same = std::find_if(env.begin(), env.end(), [&](const std::string& E) { return NameOf(E) == Name; });
        if (same != env.end())
            *same = Name + "=" + Value;
        else
            env.push_back(Name + "=" + Value);
    };
    if (Start.Environment == TProgramStart::TEnvironment::Clean)
        env.push_back("PATH=/usr/bin:/bin");
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry, name = NameOf(text);
        // Inherited drops the names in Env here, as they are added below with their new values.
        // Clean lets through only names such as ASAN_OPTIONS and does not look at Unset.
        const bool wanted = Start.Environment == TProgramStart::TEnvironment::Inherited
                                ? !Start.Env.count(name) &&
                                      std::find(Start.Unset.begin(), Start.Unset.end(), name) == Start.Unset.end()
                                : name.ends_with("SAN_OPTIONS");
        if (wanted)
            env.push_back(text);
    }
    // Comes last so that Env wins: a name that is both in Unset and in Env ends up set.
    for (const auto& [name, value] : Start.Env)
        set(name, value);
    return env;
}

// The pointers lead into the strings themselves, so Texts must outlive them and stay unchanged.
// The closing null pointer is how exec finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& Texts)
{
    std::vector<char*> pointers;
    for (std::string& text : Texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Follows the shell's way: exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int StatusOf(int WaitStatus)
{
    if (WIFEXITED(WaitStatus))
        return WEXITSTATUS(WaitStatus);
    if (WIFSIGNALED(WaitStatus))
        return 128 + WTERMSIG(WaitStatus);
    return -1;
}

// Waits for Pid until Deadline; kills it then and fails the test.
int WaitUntil(pid_t Pid, Clock::time_point Deadline, const std::string& Name, std::chrono::milliseconds Timeout)
{
    int status = 0;
    pid_t done = 0;
    // With WNOHANG, waitpid gives 0 while the program runs. It is asked before the clock is, so a
    // program that has already ended is recognized even when Deadline has passed.
    while ((done = waitpid(Pid, &status, WNOHANG)) == 0 && Clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        ADD_FAILURE() << Name << " still ran after " << Timeout.count() / 1000.0 << " s; killed";
        kill(Pid, SIGKILL);
        // Waits without a limit, since SIGKILL cannot be caught; this also collects the dead
        // process, and the status returned is then normally 137.
        waitpid(Pid, &status, 0);
    }
    return StatusOf(status);
}

// How the child is set up before its program runs.
struct TChildSetUp {
    // The paths are borrowed: the strings behind them must live until the program has been
    // started.
    const char* In = nullptr;  // nothing: this process's standard input
    const char* Out = nullptr;
    // Used only when the file is created, and reduced by the umask.
    mode_t OutMode = 0600;
    const char* Err = nullptr;  // nothing: the same file as standard output
    int Terminal = -1;          // the terminal's side of a pseudo-terminal
    bool NewSession = false;
    // When set, Launch takes the way through fork.
    std::optional<long> FileSizeLimit;
};

// Started by posix_spawn, which is quick in a large process; -1 and the test
// fails when the program cannot be started.
pid_t Spawn(const TChildSetUp& SetUp, char** Argv, char** Envp)
{
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (SetUp.In)
        posix_spawn_file_actions_addopen(&files, 0, SetUp.In, O_RDONLY, 0);
    // The child carries out these actions in the order they are added, so standard output must be
    // opened before standard error can be made a copy of it.
    posix_spawn_file_actions_addopen(&files, 1, SetUp.Out, O_WRONLY | O_CREAT | O_TRUNC, SetUp.OutMode);
    // With no file of its own, standard error shares the open file and its position with standard
    // output, so the two add to each other's text instead of writing over it.
    if (SetUp.Err)
        posix_spawn_file_actions_addopen(&files, 2, SetUp.Err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    else
        posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (SetUp.NewSession)
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // Returns the error number itself and does not report through errno, hence the
    // strerror(failed) below. Argv[0] is taken as a path and not looked up in PATH.
    const int failed = posix_spawn(&pid, Argv[0], &files, &attributes, Argv, Envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    if (failed != 0) {
        ADD_FAILURE() << "cannot start " << Argv[0] << ": " << std::strerror(failed);
        return -1;
    }
    return pid;
}

// Between fork and exec: only calls that are safe there.
bool Redirect(int Fd, int Target)
{
    // A failed open can be passed straight in: nothing is called here, so its errno stays for the
    // report to the parent.
    if (Fd < 0)
        return false;
    // Happens when open got the wanted number because it was free. dup2 would then do nothing and
    // leave close-on-exec set, and the program would start without this stream, so the flag is
    // cleared instead.
    if (Fd == Target)
        return fcntl(Fd, F_SETFD, 0) == 0;
    // The copy does not carry close-on-exec and lives on in the program, while the original closes
    // at the exec.
    return dup2(Fd, Target) == Target;
}

bool Arrange(const TChildSetUp& SetUp)
{
    // The order matters: only the leader of a session without a terminal can take one as its
    // controlling terminal. The files, NewSession and the size limit are not looked at on this
    // path.
    if (SetUp.Terminal >= 0)
        return setsid() >= 0 && ioctl(SetUp.Terminal, TIOCSCTTY, 0) == 0 && Redirect(SetUp.Terminal, 0) &&
               Redirect(SetUp.Terminal, 1) && Redirect(SetUp.Terminal, 2);
    if (SetUp.NewSession && setsid() < 0)
        return false;
    if (SetUp.In && !Redirect(open(SetUp.In, O_RDONLY | O_CLOEXEC), 0))
        return false;
    if (!Redirect(open(SetUp.Out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, SetUp.OutMode), 1))
        return false;
    // Without Err, descriptor 1 is copied to 2, which is right only because 1 already leads to the
    // output file.
    if (!Redirect(SetUp.Err ? open(SetUp.Err, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : 1, 2))
        return false;
    if (SetUp.FileSizeLimit) {
        // A write past the limit then fails with EFBIG instead of ending the
        // program.
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are equal, so an ordinary program cannot raise it again. It holds
        // for the caught output files too.
        const rlimit limit{static_cast<rlim_t>(*SetUp.FileSizeLimit), static_cast<rlim_t>(*SetUp.FileSizeLimit)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return false;
    }
    return true;
}

// Started by fork and exec, for what posix_spawn cannot set up: a terminal
// to control, a file size limit. The child tells why it could not start
// through a pipe that its exec closes.
pid_t ForkAndExec(const TChildSetUp& SetUp, char** Argv, char** Envp)
{
    int report[2];
    // Close-on-exec makes the pipe tell success: a working exec closes the child's end without a
    // word.
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot start " << Argv[0] << ": " << std::strerror(errno);
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (Arrange(SetUp))
            execve(Argv[0], Argv, Envp);
        // Reached when Arrange failed or execve returned, which it does only on failure. errno is
        // saved before write can change it.
        const int error = errno;
        [[maybe_unused]] const ssize_t told = write(report[1], &error, sizeof error);
        // Not exit(), which would run this process's exit handlers and flush its copied output
        // buffers a second time.
        _exit(127);
    }
    // Saved at once, because close and read may overwrite it.
    const int forkError = errno;
    // While the parent kept its own writing end open, the read below would never come to an end.
    close(report[1]);
    int error = 0;
    ssize_t got = 0;
    // Blocks until the exec or the child's end. 0 bytes mean that the program started, an error
    // number that it did not; a read interrupted by a signal is repeated.
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (pid < 0 || got > 0) {
        ADD_FAILURE() << "cannot start " << Argv[0] << ": " << std::strerror(pid < 0 ? forkError : error);
        // The child that reported a failure is about to exit and is collected here, so that no
        // zombie stays behind.
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Starts the program; -1 (and the test fails) when it cannot be started.
pid_t Launch(const TChildSetUp& SetUp, const TProgramStart& Start)
{
    if (Start.Argv.empty()) {
        ADD_FAILURE() << "no program to start";
        return -1;
    }
    // Copies, because exec wants writable char pointers. They live until the start is over, which
    // is long enough: the new program has its own copy by then.
    std::vector<std::string> argv = Start.Argv, env = Environment(Start);
    std::vector<char*> argp = Pointers(argv), envp = Pointers(env);
    if (SetUp.Terminal >= 0 || SetUp.FileSizeLimit)
        return ForkAndExec(SetUp, argp.data(), envp.data());
    return Spawn(SetUp, argp.data(), envp.data());
}

}  // namespace

TChildProgram::TChildProgram(const TProgramStart& Start)
    : FName(Start.Argv.empty() ? std::string() : Start.Argv.front()), FFiles(std::make_unique<TScratchDir>())
{
    // Empty when the output goes to the caller's file; OutputSoFar takes that as nothing caught.
    FOut = Start.OutPath.empty() ? FFiles->File("out") : std::string();
    FErr = FFiles->File("err");
    // Declared out here because setUp.In points into it until Launch returns.
    std::string in;
    switch (Start.Input) {
    case TProgramStart::TInput::DevNull: in = "/dev/null"; break;
    case TProgramStart::TInput::Bytes: in = FFiles->Write("in", Start.Stdin); break;
    case TProgramStart::TInput::File: in = Start.StdinPath; break;
    case TProgramStart::TInput::Inherited: break;
    }
    TChildSetUp setUp;
    setUp.In = in.empty() ? nullptr : in.c_str();
    setUp.Out = Start.OutPath.empty() ? FOut.c_str() : Start.OutPath.c_str();
    setUp.OutMode = Start.OutPath.empty() ? 0600 : 0644;
    setUp.Err = Start.ErrToOut ? nullptr : FErr.c_str();
    setUp.NewSession = Start.NewSession;
    setUp.FileSizeLimit = Start.FileSizeLimit;
    FPid = Launch(setUp, Start);
}

TChildProgram::TChildProgram(TChildProgram&& Other) noexcept
    : FName(std::move(Other.FName)), FFiles(std::move(Other.FFiles)), FOut(std::move(Other.FOut)),
      FErr(std::move(Other.FErr)), FPid(Other.FPid)
{
    // The moved-from object must forget the process, or its destructor would kill the program the
    // new object now owns.
    Other.FPid = -1;
}

TChildProgram::~TChildProgram()
{
    // Runs before the members are destroyed, so the program has ended and been collected before
    // FFiles goes.
    if (FPid > 0) {
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
    }
}

void TChildProgram::Signal(int Number) const
{
    // The check is vital: FPid is -1 after a failed start or after Wait, and kill(-1, ...) would
    // signal every process this one may signal.
    if (FPid > 0)
        kill(FPid, Number);
}

std::string TChildProgram::OutputSoFar() const { return FOut.empty() ? std::string() : ReadAll(FOut); }

bool TChildProgram::WaitForOutput(const std::string& Text, std::chrono::milliseconds Timeout) const
{
    const auto until = Clock::now() + Timeout;
    // Searches the whole output each time, so a text written in two pieces is still found. It
    // looks before it asks the clock, so even a zero Timeout gets one try.
    while (OutputSoFar().find(Text) == std::string::npos) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TProgramRun TChildProgram::Wait(std::chrono::milliseconds Timeout)
{
    TProgramRun run;
    // Also taken by a second Wait: the result is then the default, with Status -1 and no output.
    if (FPid <= 0)
        return run;
    run.Status = WaitUntil(FPid, Clock::now() + Timeout, FName, Timeout);
    // The process is collected and its number may be given to another one, which Signal or the
    // destructor must not hit.
    FPid = -1;
    run.Out = OutputSoFar();
    run.Err = ReadAll(FErr);
    return run;
}

TProgramRun RunProgram(const TProgramStart& Start, std::chrono::milliseconds Timeout)
{
    return TChildProgram(Start).Wait(Timeout);
}

TTerminalRun RunOnTerminal(const TProgramStart& Start, const std::vector<TPromptAnswer>& Answers,
                           std::chrono::milliseconds Timeout, std::optional<int> Columns)
{
    TTerminalRun run;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(Columns.value_or(0));
    int master = -1, terminal = -1;
    // Without Columns the size is left to the system by passing a null pointer.
    if (openpty(&master, &terminal, nullptr, nullptr, Columns ? &size : nullptr) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return run;
    }
    // Keeps the started program from inheriting these two descriptors. It gets the terminal as 0,
    // 1 and 2, whose copies do not close at the exec.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(terminal, F_SETFD, FD_CLOEXEC);
    TChildSetUp setUp;
    setUp.Terminal = terminal;
    const pid_t pid = Launch(setUp, Start);
    // Must be closed here, or the terminal would still count as open after the program ended, and
    // reading from master would not report the end.
    close(terminal);
    if (pid < 0) {
        close(master);
        return run;
    }
    const auto until = Clock::now() + Timeout;
    std::size_t searchFrom = 0;
    while (Clock::now() < until) {
        pollfd watched{master, POLLIN, 0};
        // Waits at most 100 ms at a time, so a silent program cannot hold the loop much beyond the
        // deadline.
        if (poll(&watched, 1, 100) != 1)
            continue;
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;  // the program has ended
        run.Seen.append(buffer, static_cast<std::size_t>(n));
        // One read may bring several prompts, and a prompt may come in pieces; searching all of
        // Seen again covers both.
        while (run.Answered < Answers.size()) {
            const TPromptAnswer& answer = Answers[run.Answered];
            const std::size_t at = run.Seen.find(answer.Prompt, searchFrom);
            if (at == std::string::npos)
                break;
            EXPECT_EQ(write(master, answer.Typed.data(), answer.Typed.size()), static_cast<ssize_t>(answer.Typed.size()));
            // Continues behind the prompt just answered, so one asked twice must also show twice.
            // A ten-character prompt found at 0 moves the search to 10; an empty one still moves
            // it by 1.
            searchFrom = at + std::max<std::size_t>(answer.Prompt.size(), 1);
            ++run.Answered;
        }
    }
    // Uses the same deadline as the loop, so a program that used up its time there is killed
    // without a second waiting period.
    run.Status = WaitUntil(pid, until, Start.Argv.front(), Timeout);
    // Closed only after the program has ended, as closing it earlier would hang up the terminal
    // and could end the program with SIGHUP.
    close(master);
    return run;
}
