// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-devsim/DevSimOptions.h"

#include "platform/posix/Sockets.h"
#include "tools/common/ToolOptions.h"
#include "upload/Protocol.h"

#include <cstdio>

namespace Protocol = KelvoUpload::Protocol;

namespace {

using KelvoTool::EUsage;

// The longest --delay and --hold, and the most --uploads.
constexpr long long LongestWaitMs = 600000;
// The ceiling keeps the count inside an int, which Set casts it to. The lowest count Set asks for
// is 1, because 0 in TDevSimOptions::Uploads already means to serve without end.
constexpr long long UploadsLimit = 1000000;

// Matches the text exactly, case included, and throws for anything else, the empty text too. It
// never returns TDeviceFault::None, so ParseDevSimOptions can take None to mean that no --fault
// was given.
TDeviceFault FaultKind(const std::string& text)
{
    if (text == "wrong-byte") return TDeviceFault::WrongByte;
    if (text == "silent") return TDeviceFault::Silent;
    if (text == "two-bytes") return TDeviceFault::TwoBytes;
    if (text == "empty") return TDeviceFault::Empty;
    if (text == "other-port") return TDeviceFault::OtherPort;
    throw EUsage("unknown --fault '" + text + "': use wrong-byte, silent, two-bytes, empty or other-port");
}

// One value for each option that Set handles. Help and version are not here: the parser reports
// them as fields of the parsed line. A new option needs a value here, a row in Known and a case in
// Set; that switch has no default, so an option without a case would change nothing.
enum class TOpt {
    Address, AnyAddress, Output, Uploads, Fault, AtBlock, FaultByte, PasswordReply, Delay, Duplicate,
    DuplicateDelay, Lose, Hold, Quiet, Timestamps,
};

// Ties each spelling to the TOpt value that Set switches on. A Value row is an option with an
// argument, a Flag row stands alone, and the last text, where there is one, is the short form.
// DevSimHelp lists the options in a text of its own, so a change here needs one there.
constexpr KelvoTool::TOption Known[] = {
    KelvoTool::Value(TOpt::Address, "--address", "-a"),
    KelvoTool::Flag(TOpt::AnyAddress, "--any-address"),
    KelvoTool::Value(TOpt::Output, "--output", "-o"),
    KelvoTool::Value(TOpt::Uploads, "--uploads", "-n"),
    KelvoTool::Value(TOpt::Fault, "--fault"),
    KelvoTool::Value(TOpt::AtBlock, "--at-block"),
    KelvoTool::Value(TOpt::FaultByte, "--fault-byte"),
    KelvoTool::Value(TOpt::PasswordReply, "--password-reply"),
    KelvoTool::Value(TOpt::Delay, "--delay"),
    KelvoTool::Value(TOpt::Duplicate, "--duplicate"),
    KelvoTool::Value(TOpt::DuplicateDelay, "--duplicate-delay"),
    KelvoTool::Value(TOpt::Lose, "--lose"),
    KelvoTool::Value(TOpt::Hold, "--hold"),
    KelvoTool::Flag(TOpt::Quiet, "--quiet", "-q"),
    KelvoTool::Flag(TOpt::Timestamps, "--timestamps"),
    KelvoTool::Help,
    KelvoTool::Version,
};

// Puts one parsed option into the options and checks only what can be judged from that option
// alone. Rules between two options wait for ParseDevSimOptions, so the order on the command line
// does not matter. Some cases store the value before they check it; that does no harm, as the
// throw abandons the whole parse.
void Set(TDevSimOptions& Options, const KelvoTool::TGiven& Given)
{
    TDeviceOptions& device = Options.Device;
    const std::string& value = Given.Value;
    // The bounds passed on also make the casts below lossless: 0 to 255 fits an unsigned char, and
    // 1 to UploadsLimit fits an int. Keep that true when a range is widened.
    const auto number = [&](long long Low, long long High) { return KelvoTool::Number(Given.Name, value, Low, High); };
    // Blocks count from 1. That leaves 0 free to mean "no such block", which the check of
    // --duplicate-delay relies on.
    const auto block = [&] { return static_cast<int>(number(1, Protocol::BlockLimit)); };
    const auto byte = [&] { return static_cast<unsigned char>(number(0, 255)); };
    switch (Given.As<TOpt>()) {
    case TOpt::Address:
        device.Address = value;
        // Only the form of the address is checked here, not whether it is loopback: --any-address
        // may still follow, so nothing can be decided yet. The text itself is kept, and main
        // prints it in its first line.
        if (!Sockets::ParseAddress(value))
            throw EUsage("--address wants a dotted IPv4 address such as 127.0.0.2, not '" + value + "'");
        break;
    case TOpt::AnyAddress: device.AnyAddress = true; break;
    case TOpt::Output:
        Options.Output = value;
        // An empty Output means that no images are written, so an empty name given on purpose must
        // be refused and not taken for "no --output".
        if (value.empty())
            throw EUsage("--output needs a file name");
        break;
    case TOpt::Uploads: Options.Uploads = static_cast<int>(number(1, UploadsLimit)); break;
    case TOpt::Fault: device.Fault = FaultKind(value); break;
    case TOpt::AtBlock: device.FaultBlock = block(); break;
    case TOpt::FaultByte: device.FaultByte = byte(); break;
    case TOpt::PasswordReply: device.PasswordReply = byte(); break;
    case TOpt::Delay: device.Delay = std::chrono::milliseconds(number(0, LongestWaitMs)); break;
    case TOpt::Duplicate: device.DuplicateBlock = block(); break;
    case TOpt::DuplicateDelay:
        // The limit's bare count is used as a number of microseconds, so LongestDuplicateDelay has
        // to stay in that unit. The help text spells the same limit out by hand.
        device.DuplicateDelay = std::chrono::microseconds(number(0, TDeviceOptions::LongestDuplicateDelay.count()));
        break;
    case TOpt::Lose: device.LoseBlock = block(); break;
    case TOpt::Hold: device.Hold = std::chrono::milliseconds(number(0, LongestWaitMs)); break;
    case TOpt::Quiet: Options.Quiet = true; break;
    case TOpt::Timestamps: Options.Timestamps = true; break;
    }
}

}  // namespace

// Turns the arguments into options in three steps: the parser splits them by the Known table, Set
// stores each value, and the rules between options are checked last. Any step may throw EUsage,
// and then the caller gets no options at all. The checks are also made when help or version is
// asked for, because main looks at those two only after this returns.
TDevSimOptions ParseDevSimOptions(const std::vector<std::string>& Args)
{
    const KelvoTool::TCommandLine line = KelvoTool::Parse(Known, Args);
    // This comes before the options are applied, so a stray word is reported ahead of a bad value
    // that Set would find.
    if (!line.Operands.empty())
        throw EUsage("unexpected argument '" + line.Operands.front().Text + "' (kelvo-devsim takes options only)");
    TDevSimOptions options;
    options.Help = line.Help;
    options.Version = line.Version;
    for (const KelvoTool::TGiven& given : line.Options)
        Set(options, given);
    // Checked after the loop so that "--at-block 5 --fault silent" works as well as the reverse.
    // The test of the command line is needed because the stored FaultBlock alone does not tell a
    // given block from a default.
    if (line.Has(TOpt::AtBlock) && options.Device.Fault == TDeviceFault::None)
        throw EUsage("--at-block needs --fault");
    // A DuplicateBlock of 0 means that no --duplicate was given, since Set accepts blocks from 1
    // only.
    if (line.Has(TOpt::DuplicateDelay) && options.Device.DuplicateBlock == 0)
        throw EUsage("--duplicate-delay needs --duplicate");
    // Stamps shown are stamps made sure of; without them the device needs
    // no datagram to itself (a namespace whose loopback is down).
    options.Device.ExactArrival = options.Timestamps;
    return options;
}

// Replaces from left to right in a copy, so Pattern can be used again for the next upload. A
// pattern without "{n}" comes back unchanged, and then every upload gets the same file name.
std::string ImagePath(const std::string& Pattern, int Upload)
{
    std::string path = Pattern;
    const std::string number = std::to_string(Upload);
    // The 3 is the length of "{n}". The search goes on behind the digits just put in: for
    // "a{n}-{n}.bin" and upload 12 the first match is at 1, the text becomes "a12-{n}.bin", the
    // search resumes at 3 and finds the second match at 4, giving "a12-12.bin".
    for (std::size_t at = path.find("{n}"); at != std::string::npos; at = path.find("{n}", at + number.size()))
        path.replace(at, 3, number);
    return path;
}

// Splits one count of nanoseconds into whole seconds and the rest. The rest is padded with zeros
// to nine digits, without which 42 ns after a second would read as ".42" and not ".000000042".
std::string ArrivalStamp(std::chrono::system_clock::time_point Time)
{
    const long long since = std::chrono::duration_cast<std::chrono::nanoseconds>(Time.time_since_epoch()).count();
    // The largest long long gives 10 digits, a point and 9 digits, so 32 bytes hold it with room
    // to spare.
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%09lld", since / 1000000000, since % 1000000000);
    return text;
}

std::string DevSimHelp()
{
    // The first piece is made a std::string so that the pieces after it can be joined with +. The
    // port, the block limit and the default hold come from the constants; the other numbers are
    // typed in and must be kept in step by hand. The raw text ends at the first closing
    // parenthesis followed by a quote, so that pair cannot appear in the wording.
    return std::string(R"(Usage: kelvo-devsim [OPTION]...
A fake Velquor Kelvo v3 device, for trying Kelvo Loader without hardware.
It listens on UDP port )") + Protocol::DevicePortText + R"( of one address, answers every block datagram with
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
      --at-block K        the block for --fault, 1 to )" + std::to_string(Protocol::BlockLimit) + R"( (default 1)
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
                          after its last block (default )" +
           std::to_string(TDeviceOptions::DefaultHold.count()) + R"() before taking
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
