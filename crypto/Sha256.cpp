// SPDX-License-Identifier: GPL-3.0-or-later
#include "crypto/Sha256.h"

#include "crypto/Sodium.h"

namespace KelvoCrypto {

// Feeds bytes into a libsodium hash state and gives the digest as raw bytes or as lower-case hex;
// the constructor starts libsodium first and throws when it cannot start.
TSha256::TSha256()
{
    StartSodium();
    crypto_hash_sha256_init(&FState);
}

void TSha256::Add(const void* Data, std::size_t Size)
{
    crypto_hash_sha256_update(&FState, static_cast<const unsigned char*>(Data), Size);
}

std::array<std::uint8_t, 32> TSha256::Finish()
{
    std::array<std::uint8_t, 32> digest{};
    crypto_hash_sha256_final(&FState, digest.data());
    return digest;
}

std::string Sha256Hex(const void* Data, std::size_t Size)
{
    TSha256 sha;
    sha.Add(Data, Size);
    const std::array<std::uint8_t, 32> digest = sha.Finish();
    // sodium_bin2hex also writes a terminating zero: 32 bytes need 65 characters, and pop_back()
    // then leaves the 64 digits.
    std::string hex(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    hex.pop_back();
    return hex;
}

bool IsSha256Hex(std::string_view Text)
{
    if (Text.size() != 64)
        return false;
    for (const char c : Text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

}  // namespace KelvoCrypto
