// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/PackageCheck.h"

#include "platform/posix/Files.h"
#include "signature/SignatureFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace KelvoUpload {

namespace {

using namespace KelvoSignature;

std::string Q(const std::string& Text) { return "'" + Text + "'"; }

TPublicKey KeyFrom(const std::string& Path)
{
    try {
        return LoadPublicKey(Path);
    } catch (const ESignature& error) {
        throw ERefused("cannot use the trusted key " + Q(Path) + ": " + error.what());
    }
}

// The *.pub files of Folder, sorted by name.
std::vector<std::string> KeyFiles(const std::string& Folder)
{
    struct stat info {};
    if (stat(Folder.c_str(), &info) != 0)
        throw ERefused("cannot read the trusted keys folder " + Q(Folder) + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        throw ERefused("the trusted keys folder " + Q(Folder) + " is not a folder");
    std::vector<std::string> files;
    for (const TDirEntry& entry : ListDirectory(Folder))
        if (entry.Name.size() > 4 && entry.Name.ends_with(".pub") && entry.Name.front() != '.')
            files.push_back(Folder + "/" + entry.Name);
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

std::vector<TPublicKey> TrustedKeys(const std::vector<std::string>& Files)
{
    std::vector<std::string> paths = Files;
    if (const char* named = std::getenv(TrustedKeysVariable)) {
        if (*named == '\0')
            throw ERefused(std::string(TrustedKeysVariable) + " is set but names no folder");
        const std::vector<std::string> listed = KeyFiles(named);
        paths.insert(paths.end(), listed.begin(), listed.end());
    } else {
        struct stat info {};
        if (stat(TrustedKeysFolder, &info) == 0) {
            const std::vector<std::string> listed = KeyFiles(TrustedKeysFolder);
            paths.insert(paths.end(), listed.begin(), listed.end());
        }
    }
    std::vector<TPublicKey> keys;
    for (const std::string& path : paths)
        keys.push_back(KeyFrom(path));
    return keys;
}

std::string VerdictJson(const TVerdict& Verdict)
{
    if (Verdict.KeyId)
        return ",\"verified\":true,\"signed_by\":\"" + *Verdict.KeyId + "\"";
    return ",\"verified\":false,\"signed_by\":null,\"not_verified\":\"" + Verdict.Why + "\"";
}

std::string VerdictText(const TVerdict& Verdict)
{
    if (Verdict.KeyId)
        return "Signature verified: signed by trusted key ID " + *Verdict.KeyId + ".";
    return "Signature not verified (" + Verdict.Why + ").";
}

TVerdict CheckPackage(const std::string& Path, std::span<const unsigned char> Bytes,
                      const std::vector<TPublicKey>& Keys, bool Required)
{
    const std::string refused = "refused " + Q(Path) + ": ";
    if (Keys.empty()) {
        if (Required)
            throw ERefused(refused + "--require-signature is given and no trusted key is configured "
                                     "(--trusted-key FILE, or *.pub in " + std::string(TrustedKeysFolder) + ")");
        return {std::nullopt, "no trusted key"};
    }
    const std::string signaturePath = SignaturePathFor(Path);
    TSignature signature;
    try {
        signature = LoadSignature(signaturePath);
    } catch (const ESignature& error) {
        struct stat info {};
        if (lstat(signaturePath.c_str(), &info) != 0 && errno == ENOENT)
            throw ERefused(refused + "it has no signature " + Q(signaturePath));
        throw ERefused(refused + "its signature " + Q(signaturePath) + " cannot be used: " + error.what());
    }
    try {
        const TPublicKey& key = VerifyByAny(Keys, signature, Bytes);
        return {KeyIdHex(key.Id), {}};
    } catch (const ESignature& error) {
        throw ERefused(refused + error.what());
    }
}

}  // namespace KelvoUpload
