// SPDX-License-Identifier: GPL-3.0-or-later
#include "MyComponents/ipADDEdit/UIPAddrUtils.h"

#include "platform/posix/SysUtils.h"

namespace {

// The assertion messages name this source file and fixed line numbers, so
// that a report reads the same whatever this file looks like.
constexpr const char* SourcePath = "MyComponents/ipADDEdit/UIPAddrUtils.cpp";
constexpr int LengthAssertLine = 82;
constexpr int DotsAssertLine = 85;
constexpr int TripletsAssertLine = 136;

constexpr std::size_t MaxDottedLength = 15;
constexpr std::size_t TripletsLength = 12;
constexpr std::size_t PieceLength = 3;

// Octets count from 0 here and must already be known to be three digits each: for "192168001173",
// index 3 reads from position 9 and builds 1, 17, 173.
int TripletValue(const std::string& triplets, std::size_t octetIndex)
{
    int value = 0;
    for (std::size_t i = 0; i < PieceLength; ++i)
        value = value * 10 + (triplets[octetIndex * PieceLength + i] - '0');
    return value;
}

// The order matters: the first call guarantees twelve characters in fixed places, the second that
// they are digits and in range. A failure in either leaves as an exception, so a returned string
// needs no further checks.
std::string ValidatedTriplets(const std::string& ipStr)
{
    std::string triplets = IPStrToTriplets(ipStr);
    CheckTriplets(triplets, ipStr);
    return triplets;
}

}  // namespace

// Pieces count from 1. An empty result means either an empty piece or no such piece: "1..2" gives
// it for n = 2, and "1.2.3." for n = 4, because the loop ends once start reaches the end of the
// text.
std::string ExtractField(const std::string& text, int n, char separator)
{
    std::size_t start = 0;
    int piece = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(separator, start);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        if (++piece == n)
            return text.substr(start, stop - start);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return std::string();
}

int CountChar(const std::string& text, char c)
{
    int count = 0;
    for (char x : text)
        count += x == c ? 1 : 0;
    return count;
}

std::string RemoveChars(const std::string& text, const CharSet& set)
{
    std::string result;
    result.reserve(text.size());
    // A plain char may be negative, which would turn into a huge index without the cast.
    for (char x : text)
        if (!set.test(static_cast<unsigned char>(x)))
            result += x;
    return result;
}

// Empty text passes, so a caller that needs digits must check the length itself.
bool IsAllDigits(const std::string& text)
{
    for (char x : text)
        if (x < '0' || x > '9')
            return false;
    return true;
}

std::string IPStrToTriplets(const std::string& ipStr)
{
    if (ipStr.size() > MaxDottedLength)
        throw EAssertionFailed("Illegal length for IPString![" + ipStr + "(" +
                                   std::to_string(ipStr.size()) + ")]",
                               SourcePath, LengthAssertLine);
    // The loop below reads four pieces only, so a fifth one would go unnoticed without this count.
    if (CountChar(ipStr, '.') != 3)
        throw EAssertionFailed("Must include exactly 3 dots! [" + ipStr + "]", SourcePath,
                               DotsAssertLine);
    std::string joined;
    for (int n = 1; n <= 4; ++n) {
        std::string piece = ExtractField(ipStr, n, '.');
        if (piece.empty() || piece.size() > PieceLength)
            throw Exception("IPAddress must include 4 pieces of length 1..3. IPAddressString[" +
                            ipStr + "]");
        // A lone "0" passes, while "00" and "01" are refused.
        if (piece.size() > 1 && piece[0] == '0')
            throw Exception("Leading zero not allowed. IPAddressString[" + ipStr + "]");
        // Padding "7" to "007" gives each octet a fixed place, which TripletValue relies on.
        piece.insert(0, PieceLength - piece.size(), '0');
        joined += piece;
    }
    CharSet dot;
    dot.set('.');
    return RemoveChars(joined, dot);
}

void CheckTriplets(const std::string& triplets, const std::string& ipStr)
{
    if (triplets.size() != TripletsLength)
        throw EAssertionFailed("Illegal length for IPString![" + ipStr + " (Length:" +
                                   std::to_string(triplets.size()) + ") ]",
                               SourcePath, TripletsAssertLine);
    for (std::size_t octet = 0; octet < 4; ++octet) {
        // This must come before the range test: "-12" would compute as -288 and slip under the
        // limit of 255.
        if (!IsAllDigits(triplets.substr(octet * PieceLength, PieceLength)))
            throw Exception(std::string("IP Address contains illegal symbols") +
                            ". IPAddressString[" + ipStr + "]");
        if (TripletValue(triplets, octet) > 255)
            throw Exception("Triplets must be of range 0..255  IPAddressString[" + ipStr + "]");
    }
}

void ValidateIPStr(const std::string& ipStr) { ValidatedTriplets(ipStr); }

// Octets count from 1. The address is validated first, so a malformed one raises even when octet
// is out of range; with a valid address, such an octet gives 0, the same as a real zero octet.
int GetIPOctet(const std::string& ipStr, std::uint8_t octet)
{
    const std::string triplets = ValidatedTriplets(ipStr);
    if (octet < 1 || octet > 4)
        return 0;
    return TripletValue(triplets, octet - 1u);
}
