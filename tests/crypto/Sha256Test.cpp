// SPDX-License-Identifier: GPL-3.0-or-later
// SHA-256 against the test vectors of FIPS 180-4 (the NIST examples), fed
// whole and in pieces that cross the 64-byte blocks.
#include "crypto/Sha256.h"

#include <gtest/gtest.h>

#include <string>

using namespace KelvoCrypto;

namespace {

// One case: the input and the lower-case hex digest that both ways of hashing must give, Sha256Hex
// in one call and TSha256 piece by piece.
struct TVector {
    std::string Message;
    const char* Digest;
};

std::string Hex(const std::array<std::uint8_t, 32>& Digest)
{
    std::string hex;
    // Two hex digits and the terminating zero that snprintf writes. The width in %02x keeps
    // leading zeros, so 0x0a becomes "0a" and 32 bytes always make 64 characters.
    char two[3];
    for (const std::uint8_t byte : Digest) {
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    return hex;
}

}  // namespace

TEST(Sha256, NistVectorsWholeAndInPieces)
{
    // Padding adds one byte and an 8-byte length: 55 bytes fill exactly one block with it (55 + 1
    // + 8 = 64), 56 need a second one, and 64 leave a block of padding alone.
    const TVector vectors[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Lengths at the padding's edges: 55, 56 and 64 bytes.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const TVector& vector : vectors) {
        SCOPED_TRACE(vector.Message.substr(0, 60) + " (" + std::to_string(vector.Message.size()) + " bytes)");
        EXPECT_EQ(Sha256Hex(vector.Message), vector.Digest);
        // 63 and 65 move the cut by one byte against the block at each step, 64 keeps to the block
        // edges. The empty message never enters the inner loop, so it tests Finish without Add.
        for (const std::size_t piece : {1u, 3u, 63u, 64u, 65u}) {
            TSha256 sha;
            for (std::size_t at = 0; at < vector.Message.size(); at += piece)
                sha.Add(std::string_view(vector.Message).substr(at, piece));
            EXPECT_EQ(Hex(sha.Finish()), vector.Digest) << "in pieces of " << piece;
        }
    }
}

TEST(Sha256, TellsDigestsFromOtherText)
{
    EXPECT_TRUE(IsSha256Hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    EXPECT_TRUE(IsSha256Hex(Sha256Hex("x")));
    // One character short, one too many, then the right length with a letter that is no hex digit.
    EXPECT_FALSE(IsSha256Hex(Sha256Hex("x").substr(1)));
    EXPECT_FALSE(IsSha256Hex(Sha256Hex("x") + "0"));
    EXPECT_FALSE(IsSha256Hex("g" + Sha256Hex("x").substr(1)));
    EXPECT_FALSE(IsSha256Hex("kelvo-3.2.upg"));
}
