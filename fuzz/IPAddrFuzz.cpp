// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the address rules and checks what must always hold:
// - a text is accepted exactly when it is a well-formed dotted quad;
// - an accepted text equals its four octets joined by ".";
// - a refused text raises Exception or EAssertionFailed with a known message.
#include "MyComponents/ipADDEdit/UIPAddrUtils.h"
#include "platform/posix/SysUtils.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Written apart from the rules under test: four pieces of 1 to 3 digits,
// no leading zero, each at most 255, joined by exactly three dots.
bool WellFormed(const std::string& s)
{
    if (s.size() > 15)
        return false;
    int pieces = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        int value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            value = value * 10 + (s[i] - '0');
            ++i;
        }
        const std::size_t len = i - start;
        if (len < 1 || len > 3 || (len > 1 && s[start] == '0') || value > 255)
            return false;
        ++pieces;
        if (i == s.size())
            return pieces == 4;
        if (s[i] != '.' || pieces == 4)
            return false;
        ++i;
    }
}

bool KnownGeneralMessage(const std::string& m, const std::string& ip)
{
    return m == "IPAddress must include 4 pieces of length 1..3. IPAddressString[" + ip + "]" ||
           m == "Leading zero not allowed. IPAddressString[" + ip + "]" ||
           m == "IP Address contains illegal symbols. IPAddressString[" + ip + "]" ||
           m == "Triplets must be of range 0..255  IPAddressString[" + ip + "]";
}

bool KnownAssertion(const std::string& m, const std::string& ip)
{
    const std::string src = " (MyComponents/ipADDEdit/UIPAddrUtils.cpp, line ";
    return m == "Illegal length for IPString![" + ip + "(" + std::to_string(ip.size()) + ")]" +
                    src + "82)" ||
           m == "Must include exactly 3 dots! [" + ip + "]" + src + "85)";
}

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string ip(reinterpret_cast<const char*>(data), size);
    const bool expected = WellFormed(ip);
    bool accepted = false;
    try {
        ValidateIPStr(ip);
        accepted = true;
    } catch (const EAssertionFailed& e) {
        Check(KnownAssertion(e.Message(), ip));
    } catch (const Exception& e) {
        Check(KnownGeneralMessage(e.Message(), ip));
    }
    Check(accepted == expected);

    for (int n = 0; n <= 5; ++n) {
        try {
            const int octet = GetIPOctet(ip, static_cast<std::uint8_t>(n));
            Check(accepted);
            Check(octet >= 0 && octet <= 255);
            if (n == 0 || n == 5)
                Check(octet == 0);
        } catch (const Exception&) {
            Check(!accepted);
        }
    }
    if (accepted) {
        const std::string joined = std::to_string(GetIPOctet(ip, 1)) + "." +
                                   std::to_string(GetIPOctet(ip, 2)) + "." +
                                   std::to_string(GetIPOctet(ip, 3)) + "." +
                                   std::to_string(GetIPOctet(ip, 4));
        Check(joined == ip);
    }
    return 0;
}
