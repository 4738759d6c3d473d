// SPDX-License-Identifier: GPL-3.0-or-later
// SHA-256 (FIPS 180-4) by libsodium, and its one text form: the history
// names an image by it (two packages with the same image are the same
// firmware), a signed package's trusted comment carries it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

namespace KelvoCrypto {

class TSha256 {
public:
    TSha256();
    void Add(const void* Data, std::size_t Size);
    void Add(std::string_view Bytes) { Add(Bytes.data(), Bytes.size()); }
    // The digest; the object is spent afterwards.
    std::array<std::uint8_t, 32> Finish();

private:
    crypto_hash_sha256_state FState;
};

// The digest of Size bytes, as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const void* Data, std::size_t Size);
inline std::string Sha256Hex(std::string_view Bytes) { return Sha256Hex(Bytes.data(), Bytes.size()); }

// True for 64 hexadecimal digits (either case).
bool IsSha256Hex(std::string_view Text);

}  // namespace KelvoCrypto
