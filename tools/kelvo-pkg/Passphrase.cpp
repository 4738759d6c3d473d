// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-pkg/Passphrase.h"

#include "platform/posix/SysUtils.h"
#include "platform/posix/Terminal.h"
#include "tools/text/PkgText.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace KelvoPkg {

namespace {

std::string FromFile(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    if (!in)
        throw Exception("cannot read the passphrase file " + Quoted(Path) + ": " + std::strerror(errno));
    std::string line;
    if (!std::getline(in, line))
        throw Exception("the passphrase file " + Quoted(Path) + " holds no line");
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

}  // namespace

std::string TakePassphrase(const std::optional<std::string>& File, bool Confirm)
{
    if (File)
        return FromFile(*File);
    TQuietTerminal terminal;
    if (!terminal.Open())
        throw Exception("no terminal to ask for the passphrase on: give --passphrase-file FILE"
                        " (or, for keygen, -W for a key without one)");
    const auto ask = [&terminal](const std::string& Prompt) {
        std::string line;
        if (terminal.ReadLine(Prompt, line, TQuietTerminal::TOnSignal::GoOn) != TQuietTerminal::TRead::Line)
            throw Exception("no passphrase: the input ended");
        return line;
    };
    std::string passphrase = ask(Confirm ? "Passphrase for the new secret key: " : "Passphrase: ");
    if (Confirm) {
        std::string again = ask("The same passphrase again: ");
        const bool same = again == passphrase;
        sodium_memzero(again.data(), again.size());
        if (!same) {
            sodium_memzero(passphrase.data(), passphrase.size());
            throw Exception("the two passphrases differ; nothing was written");
        }
    }
    return passphrase;
}

}  // namespace KelvoPkg
