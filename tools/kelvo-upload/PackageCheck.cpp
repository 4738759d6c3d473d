// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/PackageCheck.h"

#include "platform/posix/Files.h"
#include "signature/SignatureFiles.h"
#include "text/Json.h"
#include "text/Latin1.h"
#include "text/Terminal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace KelvoUploadTool {

namespace {

using namespace KelvoSignature;

std::string Q(const std::string& Text) { return "'" + Text + "'"; }

// Turns the signature library's error into ERefused with the path in it, so that callers have one
// type to catch.
TPublicKey KeyFrom(const std::string& Path)
{
    try {
        return LoadPublicKey(Path);
    } catch (const ESignature& error) {
        throw ERefused("cannot use the trusted key " + Q(Path) + ": " + error.what());
    }
}

bool IsKeyFileName(const std::string& Name)
{
    // "a.pub" passes; ".pub" is too short, and ".a.pub" is a hidden file. The length test comes
    // first, so front is never asked of an empty name.
    return Name.size() > 4 && Name.ends_with(".pub") && Name.front() != '.';
}

// The *.pub files of Folder, sorted by name. Throws ERefused when Folder
// cannot be reached, is no folder, or cannot be listed to its end.
std::vector<std::string> KeyFiles(const std::string& Folder)
{
    const std::string cannot = "cannot read the trusted keys folder " + Q(Folder) + ": ";
    struct stat info {};
    // stat follows links, so a link to a folder is as good as the folder itself.
    if (stat(Folder.c_str(), &info) != 0) {
        struct stat link {};
        // The target is missing but the name itself is there: plain "no such file" would mislead a
        // user who sees the link in a listing.
        if (errno == ENOENT && lstat(Folder.c_str(), &link) == 0)
            throw ERefused(cannot + "it is a symbolic link to nothing");
        throw ERefused(cannot + std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode))
        throw ERefused("the trusted keys folder " + Q(Folder) + " is not a folder");
    const std::optional<std::vector<TDirEntry>> entries = ReadDirectory(Folder);
    if (!entries)
        throw ERefused(cannot + std::strerror(errno));
    std::vector<std::string> files;
    for (const TDirEntry& entry : *entries)
        if (IsKeyFileName(entry.Name))
            files.push_back(Folder + "/" + entry.Name);
    // A directory is listed in no set order; sorting makes the order of the keys, the notices and
    // the first key refused the same on each run.
    std::sort(files.begin(), files.end());
    return files;
}

// The folder to read: KELVO_TRUSTED_KEYS's (which must exist), else the
// system's unless nothing by its name is there. Only "no such file or
// folder" for the system's path means no folder: a path that cannot be
// looked at (a parent folder of mode 0700) or a dangling link is read, and
// so refused.
std::optional<std::string> KeyFolder()
{
    if (const char* named = std::getenv(TrustedKeysVariable)) {
        // A variable set to nothing is refused instead of falling back to the system's folder,
        // which the user may have meant to replace. A name that does not exist is returned here
        // and refused by KeyFiles.
        if (*named == '\0')
            throw ERefused(std::string(TrustedKeysVariable) + " is set but names no folder");
        return named;
    }
    struct stat info {};
    if (lstat(TrustedKeysFolder, &info) != 0 && errno == ENOENT)
        return std::nullopt;
    return TrustedKeysFolder;
}

}  // namespace

// The files given come first, then the folder's. Each path yields one key or an exception, so
// Keys[i] always comes from paths[i]; the notice on equal key IDs relies on that to name the
// files.
TTrustedKeys TrustedKeys(const std::vector<std::string>& Files)
{
    std::vector<std::string> paths = Files;
    const std::optional<std::string> folder = KeyFolder();
    std::size_t fromFolder = 0;
    if (folder) {
        const std::vector<std::string> listed = KeyFiles(*folder);
        fromFolder = listed.size();
        paths.insert(paths.end(), listed.begin(), listed.end());
    }
    TTrustedKeys trusted;
    for (const std::string& path : paths)
        trusted.Keys.push_back(KeyFrom(path));
    // An empty folder is told of even when --trusted-key gave keys; only the words about the
    // missing verification depend on there being none.
    if (folder && fromFolder == 0) {
        trusted.NoKeyFolder = *folder;
        trusted.Notices.push_back("the trusted keys folder " + Q(*folder) +
                                  " holds no key (*.pub)" +
                                  (trusted.Keys.empty() ? ", so the package is not verified" : ""));
    }
    // Two files of one key id: a signature by that id is checked against
    // each, but the user has most likely put a wrong key in place.
    for (std::size_t i = 0; i < trusted.Keys.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (trusted.Keys[i].Id == trusted.Keys[j].Id) {
                // With j below i, a key is never compared with itself and no pair is met twice.
                trusted.Notices.push_back("the trusted keys " + Q(paths[j]) + " and " + Q(paths[i]) +
                                          " have the same key ID " + KeyIdHex(trusted.Keys[i].Id) +
                                          "; a signature by that ID is checked against each");
                // One notice for each later key is enough: three keys of one ID give two notices,
                // both naming the first file.
                break;
            }
    return trusted;
}

// Counts names without opening a key, so a broken key file counts too, and a file both given and
// in the folder counts twice.
TConfiguredKeys ConfiguredKeyFiles(const std::vector<std::string>& Files)
{
    TConfiguredKeys configured{Files.size(), {}};
    try {
        // The sum changes only once the folder is listed; after a refusal Files still holds the
        // number of files given, and Unlisted says why there may be more.
        if (const std::optional<std::string> folder = KeyFolder())
            configured.Files += KeyFiles(*folder).size();
    } catch (const ERefused& error) {
        configured.Unlisted = error.what();  // --no-verify reads no key either way
    }
    return configured;
}

// Starts with a comma, so the object must already have a field before it. Only Notice is quoted
// for JSON; KeyId and Why go in as they are and must hold no quote or backslash.
std::string VerdictJson(const TVerdict& Verdict)
{
    const std::string notice = Verdict.Notice.empty()
                                   ? std::string()
                                   : ",\"verify_notice\":" + KelvoText::JsonQuoteUtf8(Verdict.Notice);
    if (Verdict.KeyId)
        return ",\"verified\":true,\"signed_by\":\"" + *Verdict.KeyId + "\"" + notice;
    return ",\"verified\":false,\"signed_by\":null,\"not_verified\":\"" + Verdict.Why + "\"" + notice;
}

std::string VerdictText(const TVerdict& Verdict)
{
    // The notice can hold a folder's name from the environment, so it is converted for the
    // terminal before it is shown.
    const std::string notice =
        Verdict.Notice.empty() ? std::string() : " Note: " + KelvoText::ForTerminal(KelvoText::FromUtf8(Verdict.Notice)) + ".";
    if (Verdict.KeyId)
        return "Signature verified: signed by trusted key ID " + *Verdict.KeyId + "." + notice;
    return "Signature not verified (" + Verdict.Why + ")." + notice;
}

// Required matters only when there is no key at all. Once one key is trusted, a missing,
// unreadable or wrong signature throws either way, and a verdict without KeyId can no longer be
// returned.
TVerdict CheckPackage(const std::string& Path, std::span<const unsigned char> Bytes, const TTrustedKeys& Trusted,
                      bool Required)
{
    const std::string refused = "refused " + Q(Path) + ": ";
    const std::vector<TPublicKey>& Keys = Trusted.Keys;
    if (Keys.empty()) {
        if (Required)
            throw ERefused(refused + "--require-signature is given and no trusted key is configured "
                                     "(--trusted-key FILE, or *.pub in " + std::string(TrustedKeysFolder) + ")");
        // The empty KeyId is what marks the package as not verified; both reports choose their
        // wording by it.
        return {std::nullopt, "no trusted key",
                Trusted.NoKeyFolder.empty() ? std::string()
                                            : "the trusted keys folder " + Q(Trusted.NoKeyFolder) + " holds no key"};
    }
    const std::string signaturePath = SignaturePathFor(Path);
    TSignature signature;
    try {
        signature = LoadSignature(signaturePath);
    } catch (const ESignature& error) {
        struct stat info {};
        // Looked at only after loading failed, to choose the message: a name that is not there
        // means no signature, while a link to nothing is told as one that cannot be used.
        if (lstat(signaturePath.c_str(), &info) != 0 && errno == ENOENT)
            throw ERefused(refused + "it has no signature " + Q(signaturePath));
        throw ERefused(refused + "its signature " + Q(signaturePath) + " cannot be used: " + error.what());
    }
    try {
        // Checks the bytes the caller holds, not the file again, so a package replaced on disk
        // meanwhile does not change the outcome.
        const TPublicKey& key = VerifyByAny(Keys, signature, Bytes);
        return {KeyIdHex(key.Id), {}, {}};
    } catch (const ESignature& error) {
        throw ERefused(refused + error.what());
    }
}

}  // namespace KelvoUploadTool
