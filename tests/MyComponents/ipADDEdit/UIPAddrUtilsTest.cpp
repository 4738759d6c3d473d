// SPDX-License-Identifier: GPL-3.0-or-later
#include "MyComponents/ipADDEdit/UIPAddrUtils.h"
#include "platform/posix/SysUtils.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

using namespace std::string_literals;

namespace {

// Checks dotted IPv4 text handling with tables: accepted addresses must give padded triplets and
// octet values, refused ones must raise one exact error, and the helpers underneath are called
// directly. Failing calls go through Attempt, which turns an exception into an Outcome comparable
// by kind and message. Expected assertion texts are built from this path and a line number, so
// they pin both as well as the wording.
const std::string Source = "MyComponents/ipADDEdit/UIPAddrUtils.cpp";

enum class Kind { None, General, Assertion };

// The default state means the call returned normally, so a refusal that fails to happen shows up
// as a mismatch in kind.
struct Outcome {
    Kind kind = Kind::None;
    std::string message;
};

template <typename F>
Outcome Attempt(F&& call)
{
    try {
        call();
    } catch (const EAssertionFailed& e) {
        // Handlers are tried in order, so an assertion is classified here before the Exception
        // handler could report it as General.
        return {Kind::Assertion, e.Message()};
    } catch (const Exception& e) {
        return {Kind::General, e.Message()};
    }
    return {};
}

std::string Assertion(const std::string& message, int line)
{
    return message + " (" + Source + ", line " + std::to_string(line) + ")";
}

struct Accepted {
    std::string dotted;
    std::string triplets;
    // Indexed from 0 while GetIPOctet counts from 1, so octet n is compared with octets[n - 1].
    std::array<int, 4> octets;
};

// GoogleTest finds this by argument-dependent lookup and shows a failing row as its quoted address
// instead of a byte dump.
void PrintTo(const Accepted& c, std::ostream* os) { *os << ::testing::PrintToString(c.dotted); }

class AcceptedAddress : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedAddress, GivesTripletsAndOctets)
{
    const Accepted& c = GetParam();
    EXPECT_EQ(IPStrToTriplets(c.dotted), c.triplets);
    EXPECT_NO_THROW(ValidateIPStr(c.dotted));
    // An index outside 1..4 gives 0 and no error, so the result alone can't be told from a real
    // zero octet.
    EXPECT_EQ(GetIPOctet(c.dotted, 0), 0);
    for (std::uint8_t n = 1; n <= 4; ++n)
        EXPECT_EQ(GetIPOctet(c.dotted, n), c.octets[n - 1]) << "octet " << int(n);
    EXPECT_EQ(GetIPOctet(c.dotted, 5), 0);
    EXPECT_EQ(GetIPOctet(c.dotted, 255), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedAddress,
    ::testing::Values(Accepted{"192.168.1.173", "192168001173", {192, 168, 1, 173}},
                      Accepted{"1.2.3.4", "001002003004", {1, 2, 3, 4}},
                      Accepted{"0.0.0.0", "000000000000", {0, 0, 0, 0}},
                      Accepted{"255.255.255.255", "255255255255", {255, 255, 255, 255}},
                      Accepted{"10.0.0.1", "010000000001", {10, 0, 0, 1}},
                      Accepted{"100.20.3.250", "100020003250", {100, 20, 3, 250}}));

struct Refused {
    std::string dotted;
    Kind kind;
    std::string message;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << ::testing::PrintToString(c.dotted); }

class RefusedAddress : public ::testing::TestWithParam<Refused> {};

// Every refusal carries the exact message, and GetIPOctet refuses the same
// text with the same error whatever octet is asked for.
TEST_P(RefusedAddress, RaisesTheExactError)
{
    const Refused& c = GetParam();
    const Outcome validate = Attempt([&] { ValidateIPStr(c.dotted); });
    EXPECT_EQ(validate.kind, c.kind);
    EXPECT_EQ(validate.message, c.message);
    // 0 and 5 give 0 for an accepted address but must raise here, so the text has to be validated
    // before the index is looked at.
    for (std::uint8_t n : {0, 1, 4, 5}) {
        const Outcome octet = Attempt([&] { GetIPOctet(c.dotted, n); });
        EXPECT_EQ(octet.kind, c.kind) << "octet " << int(n);
        EXPECT_EQ(octet.message, c.message) << "octet " << int(n);
    }
}

// Each row appends its address and the closing bracket to one of these prefixes.
const std::string Pieces = "IPAddress must include 4 pieces of length 1..3. IPAddressString[";
const std::string Leading = "Leading zero not allowed. IPAddressString[";
const std::string Symbols = "IP Address contains illegal symbols. IPAddressString[";
// The two blanks after 255 are part of the expected text.
const std::string Range = "Triplets must be of range 0..255  IPAddressString[";

// Rows with two faults fix the order of checks. In 01.2.3.4000 the leading zero of piece 1 wins
// over the four characters of piece 4, so a piece gets both tests before the next one is looked
// at. Likewise 300.a.1.1 reports the range and a.300.1.1 the symbol.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedAddress,
    ::testing::Values(
        // Length first: dots and pieces are not looked at.
        Refused{"192.168.100.1000", Kind::Assertion,
                Assertion("Illegal length for IPString![192.168.100.1000(16)]", 82)},
        Refused{"1.2.3.4.5.6.7.8.9", Kind::Assertion,
                Assertion("Illegal length for IPString![1.2.3.4.5.6.7.8.9(17)]", 82)},
        Refused{"1.2.3", Kind::Assertion, Assertion("Must include exactly 3 dots! [1.2.3]", 85)},
        Refused{"1.2.3.4.5", Kind::Assertion,
                Assertion("Must include exactly 3 dots! [1.2.3.4.5]", 85)},
        Refused{"", Kind::Assertion, Assertion("Must include exactly 3 dots! []", 85)},
        // Pieces before leading zeros, in piece order.
        Refused{"1..2.3", Kind::General, Pieces + "1..2.3]"},
        Refused{".1.2.3", Kind::General, Pieces + ".1.2.3]"},
        Refused{"1.2.3.", Kind::General, Pieces + "1.2.3.]"},
        Refused{"1000.1.1.1", Kind::General, Pieces + "1000.1.1.1]"},
        Refused{"01.2.3.4000", Kind::General, Leading + "01.2.3.4000]"},
        Refused{"1.2.3.4000", Kind::General, Pieces + "1.2.3.4000]"},
        Refused{"01.2.3.4", Kind::General, Leading + "01.2.3.4]"},
        Refused{"1.2.3.00", Kind::General, Leading + "1.2.3.00]"},
        Refused{"1.010.3.4", Kind::General, Leading + "1.010.3.4]"},
        // The leading-zero test runs before any digit test.
        Refused{"0a.1.1.1", Kind::General, Leading + "0a.1.1.1]"},
        // Digits before range within an octet; octets in order.
        Refused{"a.b.c.d", Kind::General, Symbols + "a.b.c.d]"},
        Refused{" 1.2.3.4", Kind::General, Symbols + " 1.2.3.4]"},
        Refused{"1.2.3.4 ", Kind::General, Symbols + "1.2.3.4 ]"},
        Refused{"-1.2.3.4", Kind::General, Symbols + "-1.2.3.4]"},
        Refused{"+1.2.3.4", Kind::General, Symbols + "+1.2.3.4]"},
        Refused{"1.2.3.x", Kind::General, Symbols + "1.2.3.x]"},
        Refused{"256.1.1.1", Kind::General, Range + "256.1.1.1]"},
        Refused{"999.1.1.1", Kind::General, Range + "999.1.1.1]"},
        Refused{"1.1.1.256", Kind::General, Range + "1.1.1.256]"},
        Refused{"300.a.1.1", Kind::General, Range + "300.a.1.1]"},
        Refused{"a.300.1.1", Kind::General, Symbols + "a.300.1.1]"},
        // Bytes, not C strings: a NUL is just another illegal symbol.
        Refused{"1.2\0.3.4"s, Kind::General, Symbols + "1.2\0.3.4]"s}));

TEST(IPStrToTriplets, DoesNotTestDigits)
{
    // Conversion only pads: "a" becomes "00a" and 999 passes unchanged, although ValidateIPStr
    // refuses both kinds of address.
    EXPECT_EQ(IPStrToTriplets("a.b.c.d"), "00a00b00c00d");
    EXPECT_EQ(IPStrToTriplets("999.1.1.1"), "999001001001");
}

TEST(CheckTriplets, RefusesAWrongLengthDirectly)
{
    // Lengths 11, 0 and 13 surround the required 12. Four padded pieces always make 12, so this
    // check is reached by a direct call.
    for (const std::string& triplets : {"10000000001"s, ""s, "0100000000010"s}) {
        const Outcome o = Attempt([&] { CheckTriplets(triplets, "10.0.0.1"); });
        EXPECT_EQ(o.kind, Kind::Assertion);
        EXPECT_EQ(o.message, Assertion("Illegal length for IPString![10.0.0.1 (Length:" +
                                           std::to_string(triplets.size()) + ") ]",
                                       136));
    }
}

TEST(CheckTriplets, UsesTheDottedTextOnlyInMessages)
{
    EXPECT_NO_THROW(CheckTriplets("010000000001", "not an address"));
    // Twelve characters pass the length check; the last group, "3x1", then fails on its symbol.
    EXPECT_EQ(Attempt([] { CheckTriplets("0100000003x1", "q"); }).message, Symbols + "q]");
}

TEST(ExtractField, ReturnsTheNthPiece)
{
    struct Case {
        std::string text;
        int n;
        std::string piece;
    };
    // Pieces count from 1, and neighbouring, leading or trailing separators enclose empty ones:
    // "a..b" holds "a", "" and "b". A number below 1 or past the end also gives "", so a missing
    // piece looks like an empty one.
    const Case cases[] = {
        {"abc", 1, "abc"}, {"abc", 2, ""},    {"a..b", 1, "a"}, {"a..b", 2, ""},
        {"a..b", 3, "b"},  {"a..b", 4, ""},   {".a", 1, ""},    {".a", 2, "a"},
        {"a.", 2, ""},     {"", 1, ""},       {"abc", 0, ""},   {"abc", -3, ""},
        {"1.2.3.4", 4, "4"}, {"x\0y.z"s, 1, "x\0y"s},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExtractField(c.text, c.n, '.'), c.piece) << c.text << " " << c.n;
    EXPECT_EQ(ExtractField("a-b", 2, '-'), "b");
}

TEST(TextHelpers, CountRemoveAndDigits)
{
    EXPECT_EQ(CountChar("", '.'), 0);
    EXPECT_EQ(CountChar("1.2.3.4", '.'), 3);
    EXPECT_EQ(CountChar("a\0b\0"s, '\0'), 2);

    CharSet set;
    set.set('.');
    // Where char is signed this byte reads as -1, so removal works only if the set is looked up by
    // unsigned value.
    set.set(0xFF);
    // The literal is split because the hex escape would otherwise take in the 3 as another digit.
    EXPECT_EQ(RemoveChars("1.2.\xFF" "3", set), "123");
    EXPECT_EQ(RemoveChars("", set), "");
    EXPECT_EQ(RemoveChars("abc", CharSet()), "abc");
    EXPECT_EQ(RemoveChars("abc", CharSet().set()), "");

    // Empty text passes, so an empty address piece has to be refused by the length rule instead.
    EXPECT_TRUE(IsAllDigits(""));
    EXPECT_TRUE(IsAllDigits("0123456789"));
    // "/" and ":" are the ASCII neighbours of "0" and "9", catching a range test that is off by
    // one.
    for (const std::string& text : {"12a"s, " 1"s, "/"s, ":"s, "1\0"s, "\xB9"s})
        EXPECT_FALSE(IsAllDigits(text)) << text;
}

}  // namespace
