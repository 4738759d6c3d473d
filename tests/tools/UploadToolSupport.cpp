// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/tools/UploadToolSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace UploadToolTest {

namespace {

// The sanitizers' settings go on to the program; nothing else does, and the
// history is off unless a test names one.
std::vector<std::string> Environment(const std::map<std::string, std::string>& Env)
{
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.find("SAN_OPTIONS=") != std::string::npos)
            env.push_back(text);
    }
    for (const auto& [name, value] : Env)
        env.push_back(name + "=" + value);
    // No test writes the history of the user running it.
    if (!Env.count("KELVO_HISTORY"))
        env.push_back("KELVO_HISTORY=off");
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& Texts)
{
    std::vector<char*> pointers;
    for (std::string& text : Texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

int StatusOf(int WaitStatus)
{
    if (WIFEXITED(WaitStatus))
        return WEXITSTATUS(WaitStatus);
    if (WIFSIGNALED(WaitStatus))
        return 128 + WTERMSIG(WaitStatus);
    return -1;
}

class TJsonReader {
public:
    explicit TJsonReader(const std::string& Text) : FText(Text) {}

    std::optional<TJsonObject> Object()
    {
        TJsonObject object;
        if (!Take('{'))
            return std::nullopt;
        if (Take('}'))
            return AtEnd() ? std::optional(object) : std::nullopt;
        do {
            std::optional<std::string> key = String();
            if (!key || !Take(':') || object.count(*key))
                return std::nullopt;
            std::optional<TJsonValue> value = Value();
            if (!value)
                return std::nullopt;
            object[*key] = *value;
        } while (Take(','));
        if (!Take('}') || !AtEnd())
            return std::nullopt;
        return object;
    }

private:
    bool AtEnd() const { return FPos == FText.size(); }
    bool Take(char C)
    {
        if (FPos < FText.size() && FText[FPos] == C) {
            ++FPos;
            return true;
        }
        return false;
    }
    bool Word(const char* Text)
    {
        if (FText.compare(FPos, std::strlen(Text), Text) != 0)
            return false;
        FPos += std::strlen(Text);
        return true;
    }

    std::optional<TJsonValue> Value()
    {
        if (FPos < FText.size() && FText[FPos] == '"') {
            std::optional<std::string> text = String();
            return text ? std::optional(TJsonValue{TJsonValue::String, *text}) : std::nullopt;
        }
        if (Word("true"))
            return TJsonValue{TJsonValue::True, ""};
        if (Word("false"))
            return TJsonValue{TJsonValue::False, ""};
        if (Word("null"))
            return TJsonValue{TJsonValue::Null, ""};
        const std::size_t start = FPos;
        Take('-');
        while (FPos < FText.size() && (std::isdigit(static_cast<unsigned char>(FText[FPos])) || FText[FPos] == '.'))
            ++FPos;
        if (FPos == start || !std::isdigit(static_cast<unsigned char>(FText[FPos - 1])))
            return std::nullopt;
        return TJsonValue{TJsonValue::Number, FText.substr(start, FPos - start)};
    }

    // The program writes plain ASCII; a \u escape above 0x7F is refused here
    // rather than decoded (no test needs one).
    std::optional<std::string> String()
    {
        if (!Take('"'))
            return std::nullopt;
        std::string out;
        while (FPos < FText.size()) {
            const char c = FText[FPos++];
            if (c == '"')
                return out;
            if (static_cast<unsigned char>(c) < 0x20)
                return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (FPos >= FText.size())
                return std::nullopt;
            const char e = FText[FPos++];
            const std::string simple = "\"\\/bfnrt";
            const std::string meant = "\"\\/\b\f\n\r\t";
            if (const std::size_t at = simple.find(e); at != std::string::npos) {
                out += meant[at];
            } else if (e == 'u' && FPos + 4 <= FText.size()) {
                const unsigned code = static_cast<unsigned>(std::stoul(FText.substr(FPos, 4), nullptr, 16));
                FPos += 4;
                if (code > 0x7F)
                    return std::nullopt;
                out += static_cast<char>(code);
            } else {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    const std::string& FText;
    std::size_t FPos = 0;
};

}  // namespace

TProgram::TProgram(const TScratchDir& Scratch, const std::vector<std::string>& Args,
                   const std::map<std::string, std::string>& Env, const std::string& Stdin,
                   const std::vector<std::string>& Wrapper)
    : FScratch(Scratch)
{
    static int count = 0;
    const std::string tag = std::to_string(++count);
    FOut = Scratch.File("out-" + tag);
    FErr = Scratch.File("err-" + tag);
    const std::string in = Stdin.empty() ? std::string("/dev/null") : Scratch.Write("in-" + tag, Stdin);

    std::vector<std::string> argv = Wrapper;
    argv.push_back(KELVO_UPLOAD_PROGRAM);
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::map<std::string, std::string> given = Env;
    if (!given.count("KELVO_TRUSTED_KEYS")) {
        // The system's trusted keys are never read: an empty folder instead.
        const std::string folder = Scratch.File("no-trusted-keys");
        mkdir(folder.c_str(), 0700);
        given["KELVO_TRUSTED_KEYS"] = folder;
    }
    std::vector<std::string> env = Environment(given);
    std::vector<char*> argp = Pointers(argv), envp = Pointers(env);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, FOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, FErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);  // no controlling terminal
    const int failed = posix_spawn(&FPid, argp[0], &files, &attributes, argp.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    if (failed != 0) {
        ADD_FAILURE() << "cannot start " << argp[0] << ": " << std::strerror(failed);
        FPid = -1;
    }
}

TProgram::~TProgram()
{
    if (FPid > 0) {
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
    }
}

void TProgram::Signal(int Number) const
{
    if (FPid > 0)
        kill(FPid, Number);
}

std::string TProgram::OutputSoFar() const
{
    return FScratch.Read(FOut.substr(FScratch.Path().size() + 1)).value_or("");
}

bool TProgram::WaitForOutput(const std::string& Text, std::chrono::seconds Timeout) const
{
    const auto until = std::chrono::steady_clock::now() + Timeout;
    while (OutputSoFar().find(Text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TRun TProgram::Wait(std::chrono::seconds Timeout)
{
    TRun run;
    if (FPid <= 0)
        return run;
    const auto until = std::chrono::steady_clock::now() + Timeout;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(FPid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        ADD_FAILURE() << "kelvo-upload still ran after " << Timeout.count() << " s; killed";
        kill(FPid, SIGKILL);
        waitpid(FPid, &status, 0);
    }
    FPid = -1;
    run.Status = StatusOf(status);
    const std::string outName = FOut.substr(FScratch.Path().size() + 1);
    const std::string errName = FErr.substr(FScratch.Path().size() + 1);
    run.Out = FScratch.Read(outName).value_or("");
    run.Err = FScratch.Read(errName).value_or("");
    return run;
}

TRun RunUpload(const TScratchDir& Scratch, const std::vector<std::string>& Args,
               const std::map<std::string, std::string>& Env, const std::string& Stdin)
{
    TProgram program(Scratch, Args, Env, Stdin);
    return program.Wait();
}

std::optional<TJsonObject> ParseJsonLine(const std::string& Line) { return TJsonReader(Line).Object(); }

std::vector<TJsonObject> JsonLines(const std::string& Text)
{
    std::vector<TJsonObject> lines;
    std::istringstream in(Text);
    std::string line;
    while (std::getline(in, line)) {
        const std::optional<TJsonObject> object = ParseJsonLine(line);
        EXPECT_TRUE(object.has_value()) << "not one JSON object: " << line;
        if (object)
            lines.push_back(*object);
    }
    return lines;
}

std::vector<TJsonObject> Events(const std::vector<TJsonObject>& Lines, const std::string& Event)
{
    std::vector<TJsonObject> found;
    for (const TJsonObject& line : Lines)
        if (line.count("event") && line.at("event") == Str(Event))
            found.push_back(line);
    return found;
}

TJsonValue Str(const std::string& Text) { return {TJsonValue::String, Text}; }
TJsonValue Num(long long Value) { return {TJsonValue::Number, std::to_string(Value)}; }
TJsonValue Null() { return {TJsonValue::Null, ""}; }

}  // namespace UploadToolTest
