// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-devsim/DevSimOptions.h"

#include "tools/ToolOptions.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdio>
#include <stdexcept>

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

constexpr ToolOptions::TOption Known[] = {
    ToolOptions::Value("--address", "-a"),  ToolOptions::Flag("--any-address"),
    ToolOptions::Value("--output", "-o"),   ToolOptions::Value("--uploads", "-n"),
    ToolOptions::Value("--fault"),          ToolOptions::Value("--at-block"),
    ToolOptions::Value("--fault-byte"),     ToolOptions::Value("--password-reply"),
    ToolOptions::Value("--delay"),          ToolOptions::Value("--duplicate"),
    ToolOptions::Value("--duplicate-delay"), ToolOptions::Value("--lose"),
    ToolOptions::Value("--hold"),
    ToolOptions::Flag("--quiet", "-q"),     ToolOptions::Flag("--timestamps"),
    ToolOptions::Help,                      ToolOptions::Version,
};

void Set(TDevSimOptions& Options, const std::string& Name, const std::string& Value)
{
    TDeviceOptions& device = Options.Device;
    if (Name == "--help") {
        Options.Help = true;
    } else if (Name == "--version") {
        Options.Version = true;
    } else if (Name == "--address") {
        device.Address = Value;
        in_addr parsed{};
        if (inet_pton(AF_INET, Value.c_str(), &parsed) != 1)
            throw std::invalid_argument("--address wants a dotted IPv4 address such as 127.0.0.2, not '" + Value +
                                        "'");
    } else if (Name == "--any-address") {
        device.AnyAddress = true;
    } else if (Name == "--output") {
        Options.Output = Value;
        if (Value.empty())
            throw std::invalid_argument("--output needs a file name");
    } else if (Name == "--uploads") {
        Options.Uploads = static_cast<int>(Number(Name, Value, 1, 1000000));
    } else if (Name == "--fault") {
        device.Fault = FaultKind(Value);
    } else if (Name == "--at-block") {
        device.FaultBlock = static_cast<int>(Number(Name, Value, 1, 256));
    } else if (Name == "--fault-byte") {
        device.FaultByte = static_cast<unsigned char>(Number(Name, Value, 0, 255));
    } else if (Name == "--password-reply") {
        device.PasswordReply = static_cast<unsigned char>(Number(Name, Value, 0, 255));
    } else if (Name == "--delay") {
        device.Delay = std::chrono::milliseconds(Number(Name, Value, 0, 600000));
    } else if (Name == "--duplicate") {
        device.DuplicateBlock = static_cast<int>(Number(Name, Value, 1, 256));
    } else if (Name == "--duplicate-delay") {
        device.DuplicateDelay = std::chrono::microseconds(
            Number(Name, Value, 0, TDeviceOptions::LongestDuplicateDelay.count()));
    } else if (Name == "--lose") {
        device.LoseBlock = static_cast<int>(Number(Name, Value, 1, 256));
    } else if (Name == "--hold") {
        device.Hold = std::chrono::milliseconds(Number(Name, Value, 0, 600000));
    } else if (Name == "--quiet") {
        Options.Quiet = true;
    } else if (Name == "--timestamps") {
        Options.Timestamps = true;
    }
}

}  // namespace

TDevSimOptions ParseDevSimOptions(const std::vector<std::string>& Args)
{
    const ToolOptions::TCommandLine line = ToolOptions::Parse(Known, Args);  // its refusals are invalid_argument
    if (!line.Operands.empty())
        throw std::invalid_argument("unexpected argument '" + line.Operands.front().Text +
                                    "' (kelvo-devsim takes options only)");
    TDevSimOptions options;
    for (const ToolOptions::TGiven& given : line.Options)
        Set(options, given.Name, given.Value);
    if (line.Has("--at-block") && options.Device.Fault == TDeviceFault::None)
        throw std::invalid_argument("--at-block needs --fault");
    if (line.Has("--duplicate-delay") && options.Device.DuplicateBlock == 0)
        throw std::invalid_argument("--duplicate-delay needs --duplicate");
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
      --duplicate-delay US  send that copy on its own, US microseconds
                          after the answer (0 to 1000000; without it both
                          leave in one call)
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
