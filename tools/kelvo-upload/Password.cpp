// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/Password.h"

#include "platform/posix/Terminal.h"
#include "tools/text/PkgText.h"
#include "tools/kelvo-upload/UploadOptions.h"
#include "upload/Protocol.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace KelvoUpload {

namespace {

constexpr const char* Prompt = "Password for the devices: ";

}  // namespace

std::string PasswordBytes(const std::string& Text, const std::string& Source)
{
    std::string latin1, why;
    // The reason names no character: a refused password is a secret still.
    if (!KelvoPkg::Utf8ToLatin1(Text, latin1, why))
        throw EUsage("the password from " + Source +
                     " is refused: it is not UTF-8 text of Latin-1 characters only, which the devices take");
    if (latin1.size() > Protocol::PasswordLimit)
        throw EUsage("the password from " + Source + " has " + std::to_string(latin1.size()) +
                     " characters; the devices take at most " + std::to_string(Protocol::PasswordLimit));
    return latin1;
}

std::string WithoutLineEnd(std::string Text)
{
    if (!Text.empty() && Text.back() == '\n')
        Text.pop_back();
    if (!Text.empty() && Text.back() == '\r')
        Text.pop_back();
    return Text;
}

std::string ReadPasswordFile(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    if (!in)
        throw EUsage("cannot read the password file '" + Path + "': " + std::strerror(errno));
    // The longest password in UTF-8 (two bytes a Latin-1 character) and its
    // line end: a first line longer than that is read no further, so a file
    // without a line end (a device, a huge file) is refused at once.
    constexpr std::size_t LongestLine = 2 * Protocol::PasswordLimit + 2;
    std::string line;
    char c;
    bool ended = false;
    while (line.size() <= LongestLine && in.get(c)) {
        if (c == '\n') {
            ended = true;
            break;
        }
        line += c;
    }
    if (!ended && line.size() > LongestLine)
        throw EUsage("the first line of the password file '" + Path + "' is longer than any password (at most " +
                     std::to_string(Protocol::PasswordLimit) + " characters)");
    if (!ended && in.bad())
        throw EUsage("cannot read the password file '" + Path + "': " + std::strerror(errno));
    if (!ended && line.empty())
        // An empty password is a line of its own: an empty file is more
        // likely a mistake than a device without a password.
        throw EUsage("the password file '" + Path + "' is empty (for an empty password, write an empty line)");
    return WithoutLineEnd(line);
}

std::optional<std::string> AskPassword()
{
    TQuietTerminal terminal;
    if (!terminal.Open())
        return std::nullopt;
    std::string line;
    switch (terminal.ReadLine(Prompt, line, TQuietTerminal::TOnSignal::Stop)) {
    case TQuietTerminal::TRead::Line: return line;
    case TQuietTerminal::TRead::Interrupted: throw EInterrupted{};
    case TQuietTerminal::TRead::Ended: break;
    }
    throw ECancelled{};  // Ctrl+D: no password, no upload
}

std::string TakePassword(const std::optional<std::string>& PasswordFile)
{
    if (PasswordFile)
        return PasswordBytes(ReadPasswordFile(*PasswordFile), "'" + *PasswordFile + "'");
    if (const char* variable = std::getenv(PasswordVariable))
        return PasswordBytes(WithoutLineEnd(variable), PasswordVariable);
    std::optional<std::string> typed;
    try {
        typed = AskPassword();
    } catch (const ECancelled&) {
        throw EUsage("no password typed (Ctrl+D): nothing was sent");
    }
    if (typed)
        return PasswordBytes(WithoutLineEnd(*typed), "the terminal");
    throw EUsage(std::string("no password: give --password-file FILE or set ") + PasswordVariable +
                 " (there is no terminal to ask on)");
}

}  // namespace KelvoUpload
