// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-pkg/Passphrase.h"

#include "platform/posix/SysUtils.h"
#include "platform/posix/Terminal.h"
#include "text/Terminal.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace KelvoPkg {

using KelvoText::Quoted;

namespace {

using KelvoSignature::TSecretBytes;

// At most the longest passphrase and its line end are read: a file without
// one (/dev/zero, a huge file) is refused at once.
TSecretBytes FromFile(const std::string& Path)
{
    // The 2 leaves room for "\r\n": the longest line is 1024 + 2 = 1026 bytes.
    KelvoSignature::TSecretLine line = KelvoSignature::ReadSecretLine(Path, PassphraseLimit + 2, true);
    if (line.Error != 0)
        throw Exception("cannot read the passphrase file " + Quoted(Path) + ": " + std::strerror(line.Error));
    std::size_t size = line.Bytes.Size();
    // "abc\r\n" shrinks from 5 to 4 to 3 bytes. Only one "\r" goes, and only before a line end; in
    // a file without a line end it belongs to the passphrase.
    if (line.Ended) {
        --size;  // the "\n"
        if (size > 0 && line.Bytes.Data()[size - 1] == '\r')
            --size;
        line.Bytes.Resize(size);
    }
    // This is tested after the line end is taken off: 1024 bytes and "\r\n" pass, while 1025 bytes
    // and "\n" also fill 1026 but are refused.
    if (size > PassphraseLimit)
        throw Exception("the first line of the passphrase file " + Quoted(Path) + " is longer than any passphrase (at most " +
                        std::to_string(PassphraseLimit) + " bytes)");
    // An empty file is refused, but a file with an empty first line gives an empty passphrase.
    if (!line.Ended && size == 0)
        throw Exception("the passphrase file " + Quoted(Path) + " holds no line");
    return std::move(line.Bytes);
}

// Copies Text into secret memory and wipes the original, which keeps its length but holds zeros.
// An empty text gets one byte first and is then resized to none.
TSecretBytes Taken(std::string& Text)
{
    TSecretBytes secret(std::max<std::size_t>(Text.size(), 1));
    std::memcpy(secret.Data(), Text.data(), Text.size());
    secret.Resize(Text.size());
    // Unlike a plain memset before the string dies, sodium_memzero is not optimized away.
    sodium_memzero(Text.data(), Text.size());
    return secret;
}

}  // namespace

TSecretBytes TakePassphrase(const std::optional<std::string>& File, bool Confirm)
{
    // A file is read once, whatever Confirm says.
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
        if (line.size() > PassphraseLimit) {
            // The refused line is wiped too, since the exception skips Taken.
            sodium_memzero(line.data(), line.size());
            throw Exception("the passphrase is longer than " + std::to_string(PassphraseLimit) + " bytes");
        }
        return Taken(line);
    };
    TSecretBytes passphrase = ask(Confirm ? "Passphrase for the new secret key: " : "Passphrase: ");
    if (Confirm) {
        const TSecretBytes again = ask("The same passphrase again: ");
        // The message promises that nothing was written, so a caller must ask before it writes a
        // key file.
        if (again.View() != passphrase.View())
            throw Exception("the two passphrases differ; nothing was written");
    }
    return passphrase;
}

}  // namespace KelvoPkg
