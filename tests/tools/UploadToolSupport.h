// SPDX-License-Identifier: GPL-3.0-or-later
// Running the built kelvo-upload as a user would: as its own process, in its
// own session (so without a terminal to ask for a password on, unless a test
// gives it one), with its output caught in files; and reading the JSON lines
// it prints.
#pragma once

#include "tests/support/ChildProgram.h"
#include "tests/support/ScratchDir.h"
#include "tests/upload/UploadTestSupport.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace UploadToolTest {

using TRun = TProgramRun;

// What every kelvo-upload test takes from the engine's tests: images, fake
// devices, and the datagrams that reached them.
using UploadTest::Bytes;
using UploadTest::Device;
using UploadTest::ExpectedWire;
using UploadTest::Wire;

// A started kelvo-upload.
class TProgram : public TChildProgram {
public:
    // Env holds the variables to set beside the sanitizers' own (nothing else
    // of this process's environment is passed on, KELVO_PASSWORD included).
    // Stdin is what standard input reads ("" reads /dev/null). Wrapper is
    // a program that starts kelvo-upload, with its arguments (prlimit ... --).
    TProgram(const TScratchDir& Scratch, const std::vector<std::string>& Args,
             const std::map<std::string, std::string>& Env = {}, const std::string& Stdin = "",
             const std::vector<std::string>& Wrapper = {});

    // The run's end. The warning about the empty key folder this harness
    // gives (when the test names none) is taken off the start of Err: the
    // tests of the trusted keys check it where it matters.
    TRun Wait(std::chrono::milliseconds Timeout = std::chrono::seconds(60));

private:
    std::string FNoKeyWarning;
};

// The empty folder of trusted keys a run gets when the test names none, and
// the start of the warning kelvo-upload gives about such a folder.
std::string NoKeysFolder(const TScratchDir& Scratch);
std::string NoKeyWarning(const std::string& Folder);

TRun RunUpload(const TScratchDir& Scratch, const std::vector<std::string>& Args,
               const std::map<std::string, std::string>& Env = {}, const std::string& Stdin = "");

// The built kelvo-history run as a user runs it, with Args.
TRun RunHistory(const std::vector<std::string>& Args);

// Count loopback addresses from 127.0.Net.First on, 250 to a network (.1 to
// .250), so that a large fleet runs on on the networks after Net.
std::vector<std::string> LoopbackAddresses(int Net, int First, int Count);

// One value of a JSON object: a string (unescaped), a number (its text),
// true, false or null.
struct TJsonValue {
    enum TKind { String, Number, True, False, Null } Kind = Null;
    std::string Text;
    bool operator==(const TJsonValue&) const = default;
};
using TJsonObject = std::map<std::string, TJsonValue>;

// One line holding one flat JSON object, nothing else; nothing when the line
// is not exactly that.
std::optional<TJsonObject> ParseJsonLine(const std::string& Line);

// Every line of Text parsed; a line that does not parse fails the test.
std::vector<TJsonObject> JsonLines(const std::string& Text);

// The objects whose "event" is Event.
std::vector<TJsonObject> Events(const std::vector<TJsonObject>& Lines, const std::string& Event);

TJsonValue Str(const std::string& Text);
TJsonValue Num(long long Value);
TJsonValue Null();

}  // namespace UploadToolTest
