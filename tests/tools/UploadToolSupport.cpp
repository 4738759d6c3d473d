// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/tools/UploadToolSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <sstream>
#include <sys/stat.h>

namespace UploadToolTest {

namespace {

// kelvo-upload with Args as its own session (no controlling terminal): the
// history off and the trusted keys an empty folder unless the test names them.
TProgramStart UploadStart(const TScratchDir& Scratch, const std::vector<std::string>& Args,
                          const std::map<std::string, std::string>& Env, const std::string& Stdin,
                          const std::vector<std::string>& Wrapper)
{
    TProgramStart start;
    // The wrapper's words go first, so that a wrapper is the program started and gets kelvo-upload
    // with its arguments as its own. Without one, Argv begins at kelvo-upload.
    start.Argv = Wrapper;
    start.Argv.push_back(KELVO_UPLOAD_PROGRAM);
    start.Argv.insert(start.Argv.end(), Args.begin(), Args.end());
    // Copied before the defaults, because emplace leaves a KELVO_HISTORY entry the test gave as it
    // is.
    start.Env = Env;
    // No test writes the history of the user running it.
    start.Env.emplace("KELVO_HISTORY", "off");
    if (!start.Env.count("KELVO_TRUSTED_KEYS")) {
        // The system's trusted keys are never read: an empty folder instead.
        const std::string folder = NoKeysFolder(Scratch);
        // The result is not looked at: a second run in the same scratch folder finds this folder
        // already made, and mkdir then fails with nothing left to do.
        mkdir(folder.c_str(), 0700);
        start.Env["KELVO_TRUSTED_KEYS"] = folder;
    }
    if (!Stdin.empty()) {
        start.Input = TProgramStart::TInput::Bytes;
        start.Stdin = Stdin;
    }
    start.NewSession = true;
    return start;
}

// A recursive-descent reader for one flat object: each method consumes its part from FPos on, and
// a part that cannot be read ends the whole parse with nullopt. It skips no blanks between parts
// and knows no nested objects or arrays, so a line with either is refused. It keeps only a
// reference to the text, which must outlive it.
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
        // After a comma another key must follow, so {"a":1,} fails in String(). A key seen twice
        // is refused too, since the map would keep just one of its values.
        do {
            std::optional<std::string> key = String();
            if (!key || !Take(':') || object.count(*key))
                return std::nullopt;
            std::optional<TJsonValue> value = Value();
            if (!value)
                return std::nullopt;
            object[*key] = *value;
        } while (Take(','));
        // Anything after the closing brace, even a blank, refuses the line, so two objects run
        // together do not pass as one.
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
        // A number stays text, so 10000 is kept as "10000" without rounding. Exponents are not
        // read: in 1e5 the loop stops at the e, and Object() then finds neither a comma nor a
        // brace.
        const std::size_t start = FPos;
        Take('-');
        while (FPos < FText.size() && (std::isdigit(static_cast<unsigned char>(FText[FPos])) || FText[FPos] == '.'))
            ++FPos;
        // Refuses an empty number, a lone minus and a trailing dot as in "5.". Testing FPos
        // against start first keeps FPos - 1 inside the text.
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
            // The two strings are matched by position and must stay in step: n is at index 5 of
            // the first, and index 5 of the second is the newline.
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

// UploadStart makes this folder and TProgram builds the expected warning from it, so both must get
// the same path or the warning is no longer recognised.
std::string NoKeysFolder(const TScratchDir& Scratch) { return Scratch.File("no-trusted-keys"); }

std::string NoKeyWarning(const std::string& Folder)
{
    return "kelvo-upload: warning: the trusted keys folder '" + Folder + "' holds no key (*.pub)";
}

// When the test names a trusted keys folder itself, FNoKeyWarning stays empty, and Wait() then
// leaves any such warning in Err for the test to see.
TProgram::TProgram(const TScratchDir& Scratch, const std::vector<std::string>& Args,
                   const std::map<std::string, std::string>& Env, const std::string& Stdin,
                   const std::vector<std::string>& Wrapper)
    : TChildProgram(UploadStart(Scratch, Args, Env, Stdin, Wrapper)),
      FNoKeyWarning(Env.count("KELVO_TRUSTED_KEYS") ? std::string() : NoKeyWarning(NoKeysFolder(Scratch)))
{
}

TRun TProgram::Wait(std::chrono::milliseconds Timeout)
{
    TRun run = TChildProgram::Wait(Timeout);
    // Only a warning at the very start is cut, together with its line break. If no line break
    // follows, find gives npos, npos + 1 wraps to 0 and nothing is erased.
    if (!FNoKeyWarning.empty() && run.Err.starts_with(FNoKeyWarning))
        run.Err.erase(0, run.Err.find('\n') + 1);
    return run;
}

TRun RunUpload(const TScratchDir& Scratch, const std::vector<std::string>& Args,
               const std::map<std::string, std::string>& Env, const std::string& Stdin)
{
    TProgram program(Scratch, Args, Env, Stdin);
    return program.Wait();
}

TRun RunHistory(const std::vector<std::string>& Args)
{
    TProgramStart start;
    start.Argv = {KELVO_HISTORY_PROGRAM};
    start.Argv.insert(start.Argv.end(), Args.begin(), Args.end());
    start.Input = TProgramStart::TInput::Inherited;
    return RunProgram(start);
}

std::optional<TJsonObject> ParseJsonLine(const std::string& Line) { return TJsonReader(Line).Object(); }

// A line that does not parse fails the test but is left out, so the caller still gets the others
// in order. An empty line counts as such a failure; the line break ending the text adds none.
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
    // The key is looked for first because at() throws when it is missing; lines without an event
    // are passed over.
    for (const TJsonObject& line : Lines)
        if (line.count("event") && line.at("event") == Str(Event))
            found.push_back(line);
    return found;
}

TJsonValue Str(const std::string& Text) { return {TJsonValue::String, Text}; }
// The value is kept as decimal text, so Num(1) holds "1", while a 1.0 read from a line holds
// "1.0".
TJsonValue Num(long long Value) { return {TJsonValue::Number, std::to_string(Value)}; }
TJsonValue Null() { return {TJsonValue::Null, ""}; }

std::vector<std::string> LoopbackAddresses(int Net, int First, int Count)
{
    std::vector<std::string> addresses;
    for (int i = 0; i < Count; ++i) {
        const int n = First - 1 + i;
        addresses.push_back("127.0." + std::to_string(Net + n / 250) + "." + std::to_string(n % 250 + 1));
    }
    return addresses;
}

}  // namespace UploadToolTest
