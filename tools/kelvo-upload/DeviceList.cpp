// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-upload/DeviceList.h"

#include "MyComponents/ipADDEdit/UIPAddrUtils.h"

#include <map>

namespace KelvoUpload {

namespace {

constexpr const char* Blanks = " \t\r";

std::string Trimmed(const std::string& Text)
{
    const std::size_t first = Text.find_first_not_of(Blanks);
    if (first == std::string::npos)
        return "";
    return Text.substr(first, Text.find_last_not_of(Blanks) - first + 1);
}

}  // namespace

std::string RefusedAddress(const std::string& Text)
{
    try {
        ValidateIPStr(Text);
    } catch (const Exception& error) {
        return error.Message();
    }
    const int first = GetIPOctet(Text, 1);
    if (Text == "0.0.0.0")
        return "the unspecified address is no device";
    if (Text == "255.255.255.255")
        return "the broadcast address would reach every device of the network";
    if (first >= 224 && first <= 239)
        return "a multicast address is a group, not one device";
    if (first >= 240)
        return "a reserved address is no device";
    return "";
}

std::vector<TDeviceArg> ReadDeviceList(std::istream& In, const std::string& Name)
{
    std::vector<TDeviceArg> devices;
    std::string line;
    for (int number = 1; std::getline(In, line); ++number) {
        const std::string text = Trimmed(line.substr(0, line.find('#')));
        if (!text.empty())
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
            throw EUsage(device.Origin + ": '" + device.Text + "' is refused: " + why);
        const auto [first, added] = seen.emplace(device.Text, device.Origin);
        if (!added)
            throw EUsage(device.Origin + ": '" + device.Text + "' is a duplicate of " + first->second +
                         " (one device, one upload)");
        addresses.push_back(device.Text);
    }
    return addresses;
}

}  // namespace KelvoUpload
