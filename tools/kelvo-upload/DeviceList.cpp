// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/DeviceList.h"

#include "platform/posix/Sockets.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace KelvoUploadTool {

namespace {

constexpr const char* Blanks = " \t\r";
constexpr const char* ByteOrderMark = "\xEF\xBB\xBF";
// The most of a refused text a message quotes.
constexpr std::size_t QuotedLimit = 60;

std::string Clipped(const std::string& Text)
{
    if (Text.size() <= QuotedLimit)
        return Text;
    return Text.substr(0, QuotedLimit) + "... (" + std::to_string(Text.size()) + " characters)";
}

std::string Trimmed(const std::string& Text)
{
    const std::size_t first = Text.find_first_not_of(Blanks);
    if (first == std::string::npos)
        return "";
    return Text.substr(first, Text.find_last_not_of(Blanks) - first + 1);
}

// The address field's rules (UIPAddrUtils, which the window's address
// control stands on) in the tool's words, in the order the field applies
// them: "" when the text passes them.
std::string TextProblem(const std::string& Text)
{
    constexpr std::size_t LongestAddress = 15;  // 255.255.255.255
    if (Text.size() > LongestAddress)
        return "an address has at most 15 characters";
    if (std::count(Text.begin(), Text.end(), '.') != 3)
        return "an address has exactly three dots";
    std::size_t start = 0;
    for (int piece = 0; piece < 4; ++piece) {
        const std::size_t end = piece < 3 ? Text.find('.', start) : Text.size();
        const std::string number = Text.substr(start, end - start);
        if (number.empty() || number.size() > 3)
            return "each of the four numbers has 1 to 3 digits";
        if (number.size() > 1 && number[0] == '0')
            return "a number has no leading zero";
        if (number.find_first_not_of("0123456789") != std::string::npos)
            return "an address holds only digits and dots";
        if (std::stoi(number) > 255)
            return "each number is 0 to 255";
        start = end + 1;
    }
    return "";
}

}  // namespace

std::string RefusedAddress(const std::string& Text)
{
    if (const std::string why = TextProblem(Text); !why.empty())
        return why;
    // The one reading of an address, the link's: it has the last word.
    const std::optional<unsigned> address = Sockets::ParseAddress(Text);
    if (!address)
        return "it is no dotted IPv4 address";
    switch (Sockets::AddressKind(*address)) {
    case Sockets::TAddressKind::Device: return "";
    case Sockets::TAddressKind::Unspecified: return "the unspecified address is no device";
    case Sockets::TAddressKind::Broadcast: return "the broadcast address would reach every device of the network";
    case Sockets::TAddressKind::Multicast: return "a multicast address is a group, not one device";
    case Sockets::TAddressKind::Reserved: break;
    }
    return "a reserved address is no device";
}

namespace {

// The next line without its line end, read no further than Limit bytes past
// its start; false at the end of the input.
bool BoundedLine(std::istream& In, std::string& Line, std::size_t Limit)
{
    Line.clear();
    char c;
    while (In.get(c)) {
        if (c == '\n')
            return true;
        if (Line.size() == Limit) {
            Line += c;  // one too many: the caller refuses it
            return true;
        }
        Line += c;
    }
    return !Line.empty();
}

}  // namespace

std::vector<TDeviceArg> ReadDeviceList(std::istream& In, const std::string& Name, std::size_t Room)
{
    std::vector<TDeviceArg> devices;
    std::string line;
    for (std::size_t number = 1; BoundedLine(In, line, DeviceLineLimit); ++number) {
        if (line.size() > DeviceLineLimit)
            throw EUsage(Name + " line " + std::to_string(number) + " is longer than " +
                         std::to_string(DeviceLineLimit) + " bytes: is it a device list?");
        if (number > DeviceListLines)
            throw EUsage(Name + " has more than " + std::to_string(DeviceListLines) +
                         " lines: is it a device list?");
        // A list saved by an editor that marks UTF-8 starts with a byte-order
        // mark: no part of the first address.
        if (number == 1 && line.rfind(ByteOrderMark, 0) == 0)
            line.erase(0, std::strlen(ByteOrderMark));
        const std::string text = Trimmed(line.substr(0, line.find('#')));
        if (text.empty())
            continue;
        if (devices.size() >= Room)
            throw EUsage("the devices number more than " + std::to_string(DeviceLimit) + " (at " + Name + " line " +
                         std::to_string(number) + "): give them to several invocations");
        devices.push_back({text, Name + " line " + std::to_string(number)});
    }
    return devices;
}

std::vector<std::string> CheckDevices(const std::vector<TDeviceArg>& Devices)
{
    std::vector<std::string> addresses;
    std::map<std::string, std::string> seen;  // address -> where it was first given
    for (const TDeviceArg& device : Devices) {
        const std::string why = RefusedAddress(device.Text);
        if (!why.empty())
            throw EUsage(device.Origin + ": '" + Clipped(device.Text) + "' is refused: " + why);
        const auto [first, added] = seen.emplace(device.Text, device.Origin);
        if (!added)
            throw EUsage(device.Origin + ": '" + device.Text + "' is a duplicate of " + first->second +
                         " (one device, one upload)");
        addresses.push_back(device.Text);
    }
    return addresses;
}

}  // namespace KelvoUploadTool
