// SPDX-License-Identifier: GPL-3.0-or-later
// SHA-256 (FIPS 180-4) of the image bytes an upload sends: the history names
// an image by it, so two packages with the same image are the same firmware.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace KelvoHistory {

class TSha256 {
public:
    TSha256();
    void Add(const void* Data, std::size_t Size);
    void Add(std::string_view Bytes) { Add(Bytes.data(), Bytes.size()); }
    // The digest; the object is spent afterwards.
    std::array<std::uint8_t, 32> Finish();

private:
    void Compress(const std::uint8_t* Block);

    std::array<std::uint32_t, 8> FState;
    std::array<std::uint8_t, 64> FBuffer{};
    std::size_t FBuffered = 0;
    std::uint64_t FLength = 0;  // bytes added
};

// The digest of Size bytes, as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const void* Data, std::size_t Size);
inline std::string Sha256Hex(std::string_view Bytes) { return Sha256Hex(Bytes.data(), Bytes.size()); }

// True for 64 hexadecimal digits (either case).
bool IsSha256Hex(std::string_view Text);

}  // namespace KelvoHistory
