// SPDX-License-Identifier: GPL-3.0-or-later
// minisign's key and signature formats, and signing and verifying with them.
//
// A public key file: "untrusted comment: ..." and the base64 of "Ed", the
// 8-byte key id and the 32-byte Ed25519 public key. A secret key file: the
// comment line and the base64 of "Ed", the passphrase's key derivation ("Sc"
// for scrypt, two zero bytes for none), "B2", the scrypt salt, operations and
// memory limits, then the key id, the 64-byte secret key and a BLAKE2b-256
// checksum, those three XORed with the scrypt output. A signature file: the
// untrusted comment, the base64 of "ED" (a signature of the BLAKE2b-512 of
// the file) or "Ed" (of the file itself), the key id and the signature; then
// "trusted comment: ..." and the base64 of a signature of the signature and
// the trusted comment together. Only the untrusted comment can be changed
// without the key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace KelvoSignature {

using TKeyId = std::array<std::uint8_t, 8>;
using TBytes = std::span<const std::uint8_t>;

// Why a key or signature cannot be used; the message is the reason alone
// ("the signature does not match ..."), for the caller to name the file.
class ESignature : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The key id as minisign prints it: 16 upper-case hex digits, the id's bytes
// read as a little-endian number.
std::string KeyIdHex(const TKeyId& Id);

struct TPublicKey {
    TKeyId Id{};
    std::array<std::uint8_t, 32> Key{};
};

// A secret key in memory; its bytes are wiped when it goes.
class TSecretKey {
public:
    TSecretKey() = default;
    TSecretKey(const TSecretKey&) = delete;
    TSecretKey& operator=(const TSecretKey&) = delete;
    TSecretKey(TSecretKey&& Other) noexcept;
    TSecretKey& operator=(TSecretKey&& Other) noexcept;
    ~TSecretKey();

    TKeyId Id{};
    std::array<std::uint8_t, 64> Key{};  // seed and public key, as Ed25519 keeps it
};

struct TSignature {
    bool Prehashed = true;  // "ED"; false for a legacy "Ed" signature
    TKeyId Id{};
    std::array<std::uint8_t, 64> Signature{};
    std::string UntrustedComment;  // the text after "untrusted comment: "
    std::string TrustedComment;    // the text after "trusted comment: "
    std::array<std::uint8_t, 64> GlobalSignature{};
};

struct TKeyPair {
    TPublicKey Public;
    TSecretKey Secret;
};

// The longest comments a file may hold (minisign's own limits).
constexpr std::size_t UntrustedCommentLimit = 1024 - 20;
constexpr std::size_t TrustedCommentLimit = 8192 - 20;

// Reading. Each throws ESignature saying what is wrong with the text.
TPublicKey ParsePublicKey(std::string_view Text);
// A public key given as its base64 line alone (minisign -P).
TPublicKey ParsePublicKeyBase64(std::string_view Line);
TSignature ParseSignature(std::string_view Text);
// Whether the secret key file needs a passphrase. Throws when it is no
// secret key file.
bool SecretKeyEncrypted(std::string_view Text);
// Passphrase is used only for an encrypted key; a wrong one throws.
TSecretKey ParseSecretKey(std::string_view Text, std::string_view Passphrase);

// Writing.
std::string PublicKeyText(const TPublicKey& Key);
std::string PublicKeyBase64(const TPublicKey& Key);
// Passphrase nothing: an unencrypted key (minisign -W).
std::string SecretKeyText(const TSecretKey& Key, const std::optional<std::string_view>& Passphrase);
std::string SignatureText(const TSignature& Signature);

TKeyPair GenerateKeyPair();

// A prehashed signature of Data. Throws ESignature when a comment holds a
// line end or is too long.
TSignature Sign(const TSecretKey& Key, TBytes Data, const std::string& TrustedComment,
                const std::string& UntrustedComment);

// Checks Signature of Data by Key. Throws ESignature with the reason: the
// signature is by another key, it does not match the data, or the trusted
// comment was changed.
void Verify(const TPublicKey& Key, const TSignature& Signature, TBytes Data);

// The BLAKE2b-512 that a prehashed signature signs, taken piece by piece (a
// file hashed as it is read, never held whole).
class TPrehash {
public:
    TPrehash();
    void Add(TBytes Piece);
    std::array<std::uint8_t, 64> Final();

private:
    alignas(64) std::array<unsigned char, 384> FState{};  // libsodium's crypto_generichash_state
};

// Checks a prehashed Signature (Signature.Prehashed) of the data whose
// TPrehash is Hash, by Key. Throws ESignature as Verify does.
void VerifyPrehashed(const TPublicKey& Key, const TSignature& Signature, const std::array<std::uint8_t, 64>& Hash);

// Checks Signature of Data by each of Keys that has its key id, and returns
// the first that verifies. Throws ESignature as Verify does (for the first
// such key), or when no key has the id.
const TPublicKey& VerifyByAny(const std::vector<TPublicKey>& Keys, const TSignature& Signature, TBytes Data);

}  // namespace KelvoSignature
