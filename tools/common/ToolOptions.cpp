// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/common/ToolOptions.h"

#include "tools/common/ToolText.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace KelvoTool {

namespace {

// Only Table is searched, so a tool whose table leaves out Help or Version has those refused as
// unknown.
const TOption* Find(std::span<const TOption> Table, std::string_view Name)
{
    const auto found = std::find_if(Table.begin(), Table.end(), [&](const TOption& Option) {
        return Name == Option.Long || (!Option.Short.empty() && Name == Option.Short);
    });
    return found == Table.end() ? nullptr : &*found;
}

bool IsOption(const std::string& Arg) { return Arg.size() > 1 && Arg.front() == '-'; }

// Help and Version become fields of Line and never enter Options, so a tool's switch over its own
// enumeration does not meet their negative values. Everything else keeps its order.
void Take(TCommandLine& Line, const TOption& Option, std::string Value)
{
    if (Option.Id == Help.Id)
        Line.Help = true;
    else if (Option.Id == Version.Id)
        Line.Version = true;
    else
        Line.Options.push_back({Option.Id, std::string(Option.Long), std::move(Value)});
}

}  // namespace

// Looks through Options only, so it cannot find Help or Version; those are read from the fields of
// the same name.
bool TCommandLine::HasId(int Id) const
{
    return std::any_of(Options.begin(), Options.end(), [&](const TGiven& Given) { return Given.Id == Id; });
}

TCommandLine Parse(std::span<const TOption> Table, const std::vector<std::string>& Args, std::size_t First)
{
    TCommandLine line;
    // Keyed by the long name, whichever spelling was typed. The views refer to the table's text,
    // which must outlive this call.
    std::set<std::string_view> given;
    bool optionsEnded = false;
    for (std::size_t i = First; i < Args.size(); ++i) {
        const std::string& arg = Args[i];
        if (optionsEnded || !IsOption(arg)) {
            line.Operands.push_back({arg, i});
            continue;
        }
        // Reached only while options are still being read. A "--" that follows an option wanting a
        // value is taken as that value further down and ends nothing.
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string::npos;
        const std::string name = arg.substr(0, equals);
        const TOption* option = Find(Table, name);
        if (option == nullptr)
            throw EBadOption(TProblem::Unknown, name, UnknownOption(arg));
        // The order matters: insert() is not run for a repeatable option, and for the others it
        // both records the first use and reports the second.
        if (!option->Repeatable && !given.insert(option->Long).second)
            throw EBadOption(TProblem::Repeated, name, "option " + std::string(option->Long) + " given twice");
        if (!option->TakesValue) {
            if (equals != std::string::npos)
                throw EBadOption(TProblem::TakesNoValue, name, "option " + name + " takes no value");
            Take(line, *option, {});
        } else if (equals != std::string::npos) {
            // Nothing after the '=' is still a value, the empty string; refusing it is left to the
            // tool.
            Take(line, *option, arg.substr(equals + 1));
        } else if (i + 1 < Args.size()) {
            // The index moves past the value, so operands that follow still get their true place
            // in Args.
            Take(line, *option, Args[++i]);
        } else {
            throw EBadOption(TProblem::NeedsValue, name, "option " + name + " needs a value");
        }
    }
    return line;
}

long long Number(std::string_view Option, const std::string& Text, long long Low, long long High)
{
    std::string_view digits = Text;
    int base = 10;
    // A bare "0x" is too short to count as hexadecimal. It is read as decimal, stops at the 'x'
    // and is refused below.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    long long value = 0;
    const char* last = digits.data() + digits.size();
    // from_chars ignores the locale and skips neither blanks nor a '+', so " 5" and "+5" fail.
    // "0x15" arrives here as "15" in base 16 and gives 21.
    const auto [end, ec] = std::from_chars(digits.data(), last, value, base);
    // Each test catches something the others miss. "0x-5" would otherwise pass as -5, and "12k"
    // parses as 12 but stops before last. A number too big for long long leaves value at 0, which
    // may lie within the range, so ec has to be looked at. Low and High themselves are accepted.
    if (digits.empty() || (base == 16 && digits.front() == '-') || ec != std::errc() || end != last || value < Low || value > High)
        throw EUsage("option " + std::string(Option) + " takes a whole number from " + std::to_string(Low) +
                     " to " + std::to_string(High) + ", not '" + Text + "'");
    return value;
}

}  // namespace KelvoTool
