// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/Password.h"

#include "platform/posix/Terminal.h"
#include "tools/kelvo-upload/UploadOptions.h"
#include "upload/Protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Protocol = KelvoUpload::Protocol;

namespace KelvoUploadTool {

namespace {

constexpr const char* Prompt = "Password for the devices: ";

// The longest password in UTF-8 (two bytes a Latin-1 character) and its
// line end: a first line longer than that is read no further, so a file
// without a line end (a device, a huge file) is refused at once.
constexpr std::size_t LongestLine = 2 * Protocol::PasswordLimit + 2;

// Whether the Latin-1 byte is a control character: C0, DEL or C1.
bool IsControl(unsigned char Byte) { return Byte < 0x20 || Byte == 0x7F || (Byte >= 0x80 && Byte <= 0x9F); }

// Text into the secret memory, and the text's own bytes wiped.
TSecretBytes Taken(char* Text, std::size_t Size)
{
    TSecretBytes secret(std::max<std::size_t>(Size, 1));
    std::memcpy(secret.Data(), Text, Size);
    secret.Resize(Size);
    KelvoSignature::WipeBytes(Text, Size);
    return secret;
}

}  // namespace

void MakePasswordBytes(TSecretBytes& Secret, const std::string& Source)
{
    std::size_t size = Secret.Size();
    char* bytes = Secret.Data();
    if (size > 0 && bytes[size - 1] == '\n') {
        --size;
        if (size > 0 && bytes[size - 1] == '\r')
            --size;
    }
    const std::string refused = "the password from " + Source + " is refused: ";
    // UTF-8 of Latin-1 characters turned into their bytes in place: a
    // character is never longer in Latin-1 than in UTF-8.
    std::size_t out = 0;
    for (std::size_t in = 0; in < size; ++out) {
        const auto lead = static_cast<unsigned char>(bytes[in]);
        unsigned char byte = lead;
        if (lead >= 0x80) {
            const auto next = in + 1 < size ? static_cast<unsigned char>(bytes[in + 1]) : 0;
            if ((lead != 0xC2 && lead != 0xC3) || (next & 0xC0) != 0x80)
                throw EUsage(refused + "it is not UTF-8 text of Latin-1 characters only, which the devices take");
            byte = static_cast<unsigned char>((lead & 0x03) << 6 | (next & 0x3F));
            ++in;
        }
        ++in;
        if (IsControl(byte))
            throw EUsage(refused + "character " + std::to_string(out + 1) +
                         " is a control character (a tab, a carriage return, an escape, ...), which no device "
                         "password holds; only one line end is taken off its end");
        bytes[out] = static_cast<char>(byte);
    }
    Secret.Resize(out);
    if (out > Protocol::PasswordLimit)
        throw EUsage("the password from " + Source + " has " + std::to_string(out) +
                     " characters; the devices take at most " + std::to_string(Protocol::PasswordLimit));
}

TSecretBytes ReadPasswordFile(const std::string& Path)
{
    // Opening a FIFO waits for its writer: a signal then ends the wait, as it
    // ends a read.
    KelvoSignature::TSecretLine line = KelvoSignature::ReadSecretLine(Path, LongestLine + 1, false);
    if (line.Error == EINTR)
        throw EInterrupted{};
    if (line.Error != 0)
        throw EUsage("cannot read the password file '" + Path + "': " + std::strerror(line.Error));
    if (!line.Ended && line.Bytes.Size() > LongestLine)
        throw EUsage("the first line of the password file '" + Path + "' is longer than any password (at most " +
                     std::to_string(Protocol::PasswordLimit) + " characters)");
    if (!line.Ended && line.Bytes.Size() == 0)
        // An empty password is a line of its own: an empty file is more
        // likely a mistake than a device without a password.
        throw EUsage("the password file '" + Path + "' is empty (for an empty password, write an empty line)");
    return std::move(line.Bytes);
}

std::optional<TSecretBytes> AskPassword()
{
    TQuietTerminal terminal;
    if (!terminal.Open())
        return std::nullopt;
    std::string line;
    switch (terminal.ReadLine(Prompt, line, TQuietTerminal::TOnSignal::Stop)) {
    case TQuietTerminal::TRead::Line: return Taken(line.data(), line.size());
    case TQuietTerminal::TRead::Interrupted: throw EInterrupted{};
    case TQuietTerminal::TRead::Ended: break;
    }
    throw ECancelled{};  // Ctrl+D: no password, no upload
}

TSecretBytes TakePassword(const std::optional<std::string>& PasswordFile)
{
    if (PasswordFile) {
        TSecretBytes secret = ReadPasswordFile(*PasswordFile);
        MakePasswordBytes(secret, "'" + *PasswordFile + "'");
        return secret;
    }
    if (char* variable = std::getenv(PasswordVariable)) {
        TSecretBytes secret = Taken(variable, std::strlen(variable));
        unsetenv(PasswordVariable);
        MakePasswordBytes(secret, PasswordVariable);
        return secret;
    }
    std::optional<TSecretBytes> typed;
    try {
        typed = AskPassword();
    } catch (const ECancelled&) {
        throw EUsage("no password typed (Ctrl+D): nothing was sent");
    }
    if (typed) {
        MakePasswordBytes(*typed, "the terminal");
        return std::move(*typed);
    }
    throw EUsage(std::string("no password: give --password-file FILE or set ") + PasswordVariable +
                 " (there is no terminal to ask on)");
}

}  // namespace KelvoUploadTool
