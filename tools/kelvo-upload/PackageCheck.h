// SPDX-License-Identifier: GPL-3.0-or-later
// The signature check before an upload: which keys are trusted (the
// --trusted-key files and the *.pub files of the system's folder), and
// whether the package's bytes in memory carry a valid signature by one of
// them. It runs once per invocation, before any datagram.
#pragma once

#include "signature/Minisign.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace KelvoUploadTool {

// The system's folder of trusted public keys, read when it exists.
constexpr const char* TrustedKeysFolder = "/etc/kelvo-loader/trusted-keys.d";
// Names another folder in its place (which must then exist).
constexpr const char* TrustedKeysVariable = "KELVO_TRUSTED_KEYS";

// A key that cannot be used, or a package refused. The message is one line.
class ERefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The trusted keys, and what a user must be told about them: a folder that
// holds no key, two keys with one key id.
struct TTrustedKeys {
    std::vector<KelvoSignature::TPublicKey> Keys;
    std::vector<std::string> Notices;  // one line each
    std::string NoKeyFolder;           // the folder that exists yet holds no key, if one does
};

// The keys of Files and of the folder (KELVO_TRUSTED_KEYS, else
// TrustedKeysFolder when nothing by that name exists). Throws ERefused
// naming the folder or the first key file that cannot be read or parsed,
// and a folder that exists (or a link by its name) but cannot be listed: a
// key is never skipped, and a check that cannot be made refuses.
TTrustedKeys TrustedKeys(const std::vector<std::string>& Files);

// What --no-verify overrides, without reading a key: how many key files
// Files and the folder name, and why the folder could not be listed (then
// it may hold keys too).
struct TConfiguredKeys {
    std::size_t Files = 0;
    std::string Unlisted;  // the refusal a check would have made, or ""
};
TConfiguredKeys ConfiguredKeyFiles(const std::vector<std::string>& Files);

// The outcome of the check.
struct TVerdict {
    std::optional<std::string> KeyId;  // the signing key's id, when verified
    std::string Why;                   // why not verified: "--no-verify", "no trusted key"
    std::string Notice;                // what the summary adds: why no key, what --no-verify overrode
};

// For the reports: JSON fields to add to an object (",\"verified\":...,
// \"signed_by\":...") and a sentence.
std::string VerdictJson(const TVerdict& Verdict);
std::string VerdictText(const TVerdict& Verdict);

// Checks Bytes, the whole package Path, against its Path.minisig. With no
// Keys and not Required, nothing is checked. Throws ERefused with
// "refused 'PATH': reason".
TVerdict CheckPackage(const std::string& Path, std::span<const unsigned char> Bytes, const TTrustedKeys& Keys,
                      bool Required);

}  // namespace KelvoUploadTool
