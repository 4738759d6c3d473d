// SPDX-License-Identifier: GPL-3.0-or-later
// SHA-256 (FIPS 180-4) of the image bytes an upload sends, by libsodium: the
// history names an image by it, so two packages with the same image are the
// same firmware.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

namespace KelvoHistory {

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

// Makes sure libsodium is ready; throws std::runtime_error when it cannot be.
void StartSodium();

}  // namespace KelvoHistory
