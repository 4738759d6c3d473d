// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-pkg/PkgSigning.h"

#include "crypto/Sha256.h"
#include "signature/SecretBytes.h"
#include "signature/SignatureFiles.h"
#include "text/Latin1.h"
#include "text/Terminal.h"
#include "tools/kelvo-pkg/Passphrase.h"
#include "tools/kelvo-pkg/PkgCommands.h"
#include "tools/kelvo-pkg/SafeWrite.h"
#include "upload/PackageFile.h"

#include <sodium.h>

#include <chrono>
#include <ostream>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

using KelvoUpload::TPackageContent;
using KelvoUpload::TPackagePart;

namespace KelvoPkg {

using KelvoText::ForTerminal;
using KelvoText::FromLatin1;
using KelvoText::FromUtf8;
using KelvoText::Quoted;

namespace {

using namespace KelvoSignature;
using KelvoSignature::TSecretBytes;

// Takes what follows the last slash: "out/fw.pkg" gives "fw.pkg", a name without a slash comes
// back whole, and "out/" gives an empty string.
std::string BaseName(const std::string& Path)
{
    const std::size_t slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// A file that must not be replaced without --force.
void CheckNew(const std::string& Path, bool Force)
{
    // Runs even with --force, which allows replacing a regular file but not a directory, symbolic
    // link or device.
    RefuseUnreplaceable(Path);
    struct stat info {};
    // Any lstat failure counts as a free name, including an unreachable directory; the later write
    // then reports the cause. This is only an early answer, since WriteFileAtomically decides
    // again at the rename.
    if (!Force && lstat(Path.c_str(), &info) == 0)
        throw Exception(Quoted(Path) + " already exists; use --force to replace it");
}

// A string whose bytes are wiped however its scope is left.
struct TWipedText {
    // The destructor clears only the buffer held at the end, over its current size, so set the
    // text once and do not grow or shorten it afterwards.
    std::string Text;
    ~TWipedText() { sodium_memzero(Text.data(), Text.size()); }
};

// Turns an ESignature into an Exception that names the key file. SignPackages calls this before
// its loop, so an unusable key ends the command before any package is signed.
TSecretKey LoadSecretKey(const TPkgOptions& Options)
{
    try {
        const TWipedText file{ReadKeyFile(Options.SecretKey)};
        // A key stored without encryption returns here, so no passphrase is asked for and a given
        // passphrase file is not used.
        if (!SecretKeyEncrypted(file.Text))
            return ParseSecretKey(file.Text, {});
        const TSecretBytes passphrase = TakePassphrase(Options.PassphraseFile, false);
        return ParseSecretKey(file.Text, passphrase.View());
    } catch (const ESignature& error) {
        throw Exception("cannot use the secret key " + Quoted(Options.SecretKey) + ": " + error.what());
    }
}

// Whole seconds since the Unix epoch, with the fraction dropped.
long long Now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// With timestamp 5, name "a.pkg" and description "Demo" the fields begin "timestamp:5",
// "file:a.pkg", "description:Demo". The name is read as UTF-8 but the description as Latin-1, so
// the two conversions are not interchangeable.
std::string PackageComment(long long Timestamp, const std::string& FileName, const std::string& Description,
                           const std::string& ImageSha256)
{
    // Tabs part the fields as in minisign's own comments; a control byte of
    // the name or description is written as \xNN, so the comment stays one line.
    return "timestamp:" + std::to_string(Timestamp) + "\tfile:" + ForTerminal(FromUtf8(FileName)) +
           "\tdescription:" + ForTerminal(FromLatin1(Description)) + "\timage_sha256:" + ImageSha256 + "\thashed";
}

int Keygen(const TPkgOptions& Options, std::ostream& Out)
{
    // Both names are checked before the passphrase is taken or a key generated, so a name already
    // in use stops the command with nothing written.
    CheckNew(Options.SecretKey, Options.Force);
    CheckNew(Options.PublicKey, Options.Force);
    std::optional<TSecretBytes> passphrase;
    if (!Options.Unencrypted) {
        passphrase = TakePassphrase(Options.PassphraseFile, true);
        if (passphrase->Size() == 0)
            throw Exception("an empty passphrase protects nothing; give one, or -W for a key stored without one");
    }
    // Remembered here because the passphrase is reset before the closing message needs to know
    // whether there was one.
    const bool encrypted = passphrase.has_value();
    const TKeyPair pair = GenerateKeyPair();
    {
        // The inner scope wipes the key text before the public key is written. Without a
        // passphrase, nullopt asks for the unencrypted form.
        const TWipedText secret{SecretKeyText(pair.Secret, passphrase ? std::optional<std::string_view>(passphrase->View())
                                                                      : std::nullopt)};
        // Dropped as soon as the text exists; any earlier and the view passed above would point at
        // released memory.
        passphrase.reset();
        // The last argument makes the file readable and writable by its owner only, whereas the
        // public key below gets the permissions the umask allows.
        WriteFileAtomically(Options.SecretKey, secret.Text, Options.Force, true);
    }
    // Both keys or neither: a secret key without its public key signs
    // packages nobody can check.
    try {
        WriteFileAtomically(Options.PublicKey, PublicKeyText(pair.Public), Options.Force);
    } catch (const Exception& error) {
        unlink(Options.SecretKey.c_str());
        throw Exception(error.Message() + "; the secret key " + Quoted(Options.SecretKey) +
                        " was removed again, so no key was made");
    }
    Out << "kelvo-pkg: key ID " << KeyIdHex(pair.Public.Id) << ": the secret key is in " << Quoted(Options.SecretKey)
        << (encrypted ? " (under its passphrase)" : " (unencrypted)") << "; give the public key "
        << Quoted(Options.PublicKey) << " to kelvo-upload --trusted-key\n";
    return ExitOk;
}

// A failure with one package is reported and the loop goes on. If the second of three cannot be
// read, the first and third are still signed and the result is ExitFailed.
int SignPackages(const TPkgOptions& Options, std::ostream& Out, std::ostream& Err)
{
    const TSecretKey key = LoadSecretKey(Options);
    int status = ExitOk;
    for (const std::string& path : Options.Files) {
        try {
            // The whole package, as kelvo-upload reads it before checking it.
            const TPackageContent package = ReadPackageFile(path, TPackagePart::Whole);
            const std::span<const unsigned char> image = package.Image();
            // The hash in the comment covers the image alone, while the signature below covers all
            // the package's bytes.
            std::string comment =
                PackageComment(Now(), BaseName(path), package.Description, KelvoCrypto::Sha256Hex(image.data(), image.size()));
            // The tab makes this one more field after "hashed", which VerifyPackage prints on a
            // line of its own.
            if (Options.TrustedComment)
                comment += "\t" + *Options.TrustedComment;
            const TSignature signature = Sign(key, package.Bytes, comment, "signature from kelvo-pkg secret key " + KeyIdHex(key.Id));
            const std::string signaturePath = Options.SignatureFile.value_or(SignaturePathFor(path));
            // Replaces an existing signature without --force, so signing again just works; a
            // directory or symbolic link at that path is still refused.
            WriteFileAtomically(signaturePath, SignatureText(signature), true);
            Out << "kelvo-pkg: signed " << Quoted(path) << " with key ID " << KeyIdHex(key.Id) << ": "
                << Quoted(signaturePath) << "\n";
        } catch (const Exception& error) {
            // Flushed first so that earlier success lines appear before this error when both
            // streams share a terminal.
            Out.flush();
            Err << "kelvo-pkg: " << error.Message() << "\n";
            status = ExitFailed;
        } catch (const ESignature& error) {
            Out.flush();
            Err << "kelvo-pkg: cannot sign " << Quoted(path) << ": " << error.what() << "\n";
            status = ExitFailed;
        }
    }
    return status;
}

// A missing, unusable or wrong signature returns ExitRefused, while an unusable public key throws.
// Files must hold at least one path.
int VerifyPackage(const TPkgOptions& Options, std::ostream& Out, std::ostream& Err)
{
    const std::string& path = Options.Files.front();
    TPublicKey key;
    try {
        key = LoadPublicKey(Options.PublicKey);
    } catch (const ESignature& error) {
        throw Exception("cannot use the public key " + Quoted(Options.PublicKey) + ": " + error.what());
    }
    const std::string signaturePath = Options.SignatureFile.value_or(SignaturePathFor(path));
    std::optional<TSignature> signature;
    // The reason is kept rather than reported at once, so a package that cannot be read is
    // reported ahead of its signature.
    std::string unusable;
    try {
        signature = LoadSignature(signaturePath);
    } catch (const ESignature& error) {
        unusable = error.what();
    }
    // The package is read once: a prehashed signature's hash taken as it is
    // read through one small buffer, a legacy one's whole file kept.
    TPrehash hash;
    std::vector<unsigned char> bytes;
    // Without a signature the pieces are read only to find read errors, and the hash goes unused.
    // The choice must match the one at verification, as only one of hash and bytes is filled.
    if (!signature || signature->Prehashed)
        ReadPackageFileInPieces(path, [&hash](std::span<const unsigned char> Piece) { hash.Add(Piece); });
    else
        bytes = ReadPackageFile(path, TPackagePart::Whole).Bytes;
    if (!signature) {
        Err << "kelvo-pkg: " << Quoted(path) << " is not verified: its signature " << Quoted(signaturePath)
            << " cannot be used: " << unusable << "\n";
        return ExitRefused;
    }
    try {
        if (signature->Prehashed)
            VerifyPrehashed(key, *signature, hash.Final());
        else
            Verify(key, *signature, bytes);
    } catch (const ESignature& error) {
        Err << "kelvo-pkg: " << Quoted(path) << " is not verified: " << error.what() << "\n";
        return ExitRefused;
    }
    // Reached only after verification succeeded, so a trusted comment that failed it is never
    // printed.
    Out << Quoted(path) << ": signature by key ID " << KeyIdHex(key.Id) << " verified"
        << (signature->Prehashed ? "" : " (a legacy signature of the whole file)") << "\n"
        << "trusted comment:\n";
    // Its fields as minisign's users read them, one a line; any other
    // control character is still shown as \xNN.
    std::string_view fields = signature->TrustedComment;
    // "a", tab, "b" prints two lines; an empty comment prints one blank field. At the last field
    // find gives npos, so substr takes all that is left.
    for (;;) {
        const std::size_t tab = fields.find('\t');
        Out << "  " << ForTerminal(FromUtf8(std::string(fields.substr(0, tab)))) << "\n";
        if (tab == std::string_view::npos)
            break;
        fields.remove_prefix(tab + 1);
    }
    return ExitOk;
}

}  // namespace KelvoPkg
