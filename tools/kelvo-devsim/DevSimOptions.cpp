// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-devsim/DevSimOptions.h"

#include "tools/ToolText.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>

namespace {

long Number(const std::string& option, const std::string& text, long low, long high)
{
    long value = 0;
    int base = 10;
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    const char* last = digits.data() + digits.size();
    auto [end, ec] = std::from_chars(digits.data(), last, value, base);
    if (digits.empty() || ec != std::errc() || end != last || value < low || value > high)
        throw std::invalid_argument(option + " wants a number from " + std::to_string(low) + " to " +
                                    std::to_string(high) + ", not '" + text + "'");
    return value;
}

TDeviceFault FaultKind(const std::string& text)
{
    if (text == "wrong-byte") return TDeviceFault::WrongByte;
    if (text == "silent") return TDeviceFault::Silent;
    if (text == "two-bytes") return TDeviceFault::TwoBytes;
    if (text == "empty") return TDeviceFault::Empty;
    if (text == "other-port") return TDeviceFault::OtherPort;
    throw std::invalid_argument("unknown --fault '" + text +
                                "': use wrong-byte, silent, two-bytes, empty or other-port");
}

// The long name of an option that takes a value, for telling repeats apart
// from the way it was written (-a or --address); empty for any other.
std::string ValueOption(const std::string& Name)
{
    static const std::pair<const char*, const char*> shortNames[] = {
        {"-a", "--address"}, {"-o", "--output"}, {"-n", "--uploads"}};
    for (const auto& [shortName, longName] : shortNames)
        if (Name == shortName)
            return longName;
    for (const char* longName : {"--address", "--output", "--uploads", "--fault", "--at-block", "--fault-byte",
                                 "--password-reply", "--delay", "--duplicate", "--lose", "--hold"})
        if (Name == longName)
            return longName;
    return {};
}

}  // namespace

TDevSimOptions ParseDevSimOptions(const std::vector<std::string>& Args)
{
    TDevSimOptions options;
    bool atBlockGiven = false;
    std::set<std::string> given;
    for (std::size_t i = 0; i < Args.size(); ++i) {
        std::string name = Args[i];
        std::string value;
        bool hasValue = false;
        if (const auto equals = name.find('='); name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasValue = true;
        }
        auto next = [&]() -> std::string {
            if (hasValue)
                return value;
            if (i + 1 >= Args.size())
                throw std::invalid_argument(name + " needs a value");
            return Args[++i];
        };
        auto noValue = [&] {
            if (hasValue)
                throw std::invalid_argument(name + " takes no value");
        };
        // A second value would silently win over the first: say so instead.
        if (const std::string option = ValueOption(name); !option.empty() && !given.insert(option).second)
            throw std::invalid_argument(option + " given twice; give it once");
        if (name == "-h" || name == "--help") {
            noValue();
            options.Help = true;
        } else if (name == "--version") {
            noValue();
            options.Version = true;
        } else if (name == "-a" || name == "--address") {
            options.Device.Address = next();
            in_addr parsed{};
            if (inet_pton(AF_INET, options.Device.Address.c_str(), &parsed) != 1)
                throw std::invalid_argument("--address wants a dotted IPv4 address such as 127.0.0.2, not '" +
                                            options.Device.Address + "'");
        } else if (name == "--any-address") {
            noValue();
            options.Device.AnyAddress = true;
        } else if (name == "-o" || name == "--output") {
            options.Output = next();
            if (options.Output.empty())
                throw std::invalid_argument("--output needs a file name");
        } else if (name == "-n" || name == "--uploads") {
            options.Uploads = static_cast<int>(Number(name, next(), 1, 1000000));
        } else if (name == "--fault") {
            options.Device.Fault = FaultKind(next());
        } else if (name == "--at-block") {
            options.Device.FaultBlock = static_cast<int>(Number(name, next(), 1, 256));
            atBlockGiven = true;
        } else if (name == "--fault-byte") {
            options.Device.FaultByte = static_cast<unsigned char>(Number(name, next(), 0, 255));
        } else if (name == "--password-reply") {
            options.Device.PasswordReply = static_cast<unsigned char>(Number(name, next(), 0, 255));
        } else if (name == "--delay") {
            options.Device.Delay = std::chrono::milliseconds(Number(name, next(), 0, 600000));
        } else if (name == "--duplicate") {
            options.Device.DuplicateBlock = static_cast<int>(Number(name, next(), 1, 256));
        } else if (name == "--lose") {
            options.Device.LoseBlock = static_cast<int>(Number(name, next(), 1, 256));
        } else if (name == "--hold") {
            options.Device.Hold = std::chrono::milliseconds(Number(name, next(), 0, 600000));
        } else if (name == "-q" || name == "--quiet") {
            noValue();
            options.Quiet = true;
        } else if (name == "--timestamps") {
            noValue();
            options.Timestamps = true;
        } else {
            throw std::invalid_argument(ToolText::UnknownOption(Args[i]));
        }
    }
    if (atBlockGiven && options.Device.Fault == TDeviceFault::None)
        throw std::invalid_argument("--at-block needs --fault");
    return options;
}

std::string ImagePath(const std::string& Pattern, int Upload)
{
    std::string path = Pattern;
    const std::string number = std::to_string(Upload);
    for (std::size_t at = path.find("{n}"); at != std::string::npos; at = path.find("{n}", at + number.size()))
        path.replace(at, 3, number);
    return path;
}

std::string ArrivalStamp(std::chrono::system_clock::time_point Time)
{
    const long long since = std::chrono::duration_cast<std::chrono::nanoseconds>(Time.time_since_epoch()).count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%09lld", since / 1000000000, since % 1000000000);
    return text;
}

std::string DevSimHelp()
{
    return R"(Usage: kelvo-devsim [OPTION]...
A fake Velquor Kelvo v3 device, for trying Kelvo Loader without hardware.
It listens on UDP port 9933 of one address, answers every block datagram with
0x06 (ACK) and prints one line for each datagram it gets. How uploads are
told apart, ended and abandoned: see kelvo-devsim(1).

Options:
  -a, --address ADDR      listen on ADDR (default 127.0.0.1); only loopback
                          addresses (127.0.0.0/8) unless --any-address
      --any-address       accept an address that is not loopback (the device
                          then answers any loader on that network)
  -o, --output FILE       write each upload's image to FILE when it ends;
                          "{n}" in FILE becomes the upload's number
  -n, --uploads N         serve N uploads, then exit (default: until Ctrl+C)
      --fault KIND        misbehave at one block of every upload: wrong-byte
                          ("Invalid ACK"), silent, two-bytes, empty or
                          other-port (each "Time Out")
      --at-block K        the block for --fault, 1 to 256 (default 1)
      --fault-byte B      the answer of --fault wrong-byte (default 0x15)
      --password-reply B  answer the password datagram with the byte B; the
                          loader drops that answer before block 1
      --delay MS          wait MS milliseconds before every answer
      --duplicate K       answer block K of every upload twice, as a network
                          that duplicates datagrams would
      --lose K            lose the K-th block datagram of the first upload,
                          as a short outage would: not seen, not answered
      --hold MS           keep an upload whose loader went quiet for MS ms
                          after its last block (default 5500) before taking
                          it for abandoned; a new loader is ignored meanwhile
      --timestamps        begin each datagram's line with the time the kernel
                          received it, as date +%s.%N prints it
  -q, --quiet             print nothing for each datagram
  -h, --help              show this help and exit
      --version           show the version and exit

Numbers may be decimal or 0x-prefixed hexadecimal (0x15 = 21). Each option
may be given once. Exit status: 0 the uploads asked for were served, 1 the
device cannot listen or write an image, 2 a wrong command line.

Example: kelvo-devsim --address 127.0.0.2 --output image-{n}.bin --uploads 1
)";
}
