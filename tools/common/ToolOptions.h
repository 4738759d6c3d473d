// SPDX-License-Identifier: GPL-3.0-or-later
// How every command-line tool reads its options, so they all answer alike:
// "--name VALUE" or "--name=VALUE", flags that take no value, "--" ending the
// options, a repeated option refused unless the tool allows it, an unknown
// option refused, a missing value refused, and --help and --version. A tool
// names each option once, in its table, with a value of its own enumeration,
// and reads what was given with a switch on that value. Each tool keeps the
// checks of the values themselves (files, addresses), on the one number
// parser below.
#pragma once

#include "platform/posix/SysUtils.h"

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace KelvoTool {

// A command line that makes nothing. The message says what is wrong,
// without the program's name; the tool adds that and where help is.
class EUsage : public Exception {
public:
    explicit EUsage(const std::string& Message) : Exception(Message) {}
};

// One option a tool knows.
struct TOption {
    int Id = 0;                    // the tool's enumeration value
    std::string_view Long;         // "--address"; the name the tool is told
    std::string_view Short;        // "-a", or empty
    bool TakesValue = false;
    bool Repeatable = false;       // may be given more than once
};

template <typename E>
constexpr TOption Flag(E Id, std::string_view Long, std::string_view Short = {})
{
    return {static_cast<int>(Id), Long, Short, false, false};
}
template <typename E>
constexpr TOption Value(E Id, std::string_view Long, std::string_view Short = {})
{
    return {static_cast<int>(Id), Long, Short, true, false};
}
// A value option that may be given again, each value kept in order.
template <typename E>
constexpr TOption Repeatable(E Id, std::string_view Long)
{
    return {static_cast<int>(Id), Long, {}, true, true};
}

// Every tool's --help and --version, told apart from its own options (no
// enumeration of a tool has a negative value).
inline constexpr TOption Help = {-1, "--help", "-h", false, false};
inline constexpr TOption Version = {-2, "--version", {}, false, false};

// An option as given: its value of the tool's enumeration, its long name
// and its value (empty for a flag).
struct TGiven {
    int Id = 0;
    std::string Name;
    std::string Value;

    template <typename E>
    E As() const { return static_cast<E>(Id); }
};

// An argument that is no option, and its place among the arguments (from 0).
struct TOperand {
    std::string Text;
    std::size_t Index = 0;
};

struct TCommandLine {
    bool Help = false;               // --help or -h
    bool Version = false;            // --version
    std::vector<TGiven> Options;     // the tool's own, in the order given
    std::vector<TOperand> Operands;  // in the order given

    template <typename E>
    bool Has(E Id) const { return HasId(static_cast<int>(Id)); }

private:
    bool HasId(int Id) const;
};

enum class TProblem { Unknown, Repeated, TakesNoValue, NeedsValue };

// A command line the table refuses. what() is the message for the user,
// without the program's name; Option() the option as written, without any
// "=VALUE".
class EBadOption : public EUsage {
public:
    EBadOption(TProblem Problem, std::string Option, const std::string& Message)
        : EUsage(Message), FProblem(Problem), FOption(std::move(Option)) {}

    TProblem Problem() const { return FProblem; }
    const std::string& Option() const { return FOption; }

private:
    TProblem FProblem;
    std::string FOption;
};

// Walks Args from First on. An argument is an option when it begins with '-'
// and is more than "-"; after "--" none is. Only a long option takes its
// value after '='; a value given apart is the next argument, whatever it
// looks like. Throws EBadOption at the first argument the table refuses.
TCommandLine Parse(std::span<const TOption> Table, const std::vector<std::string>& Args, std::size_t First = 0);

// The value Text of Option as a whole number from Low to High, written in
// decimal or, after "0x" or "0X", in hexadecimal ("0x15" is 21). Throws
// EUsage: "option --wait takes a whole number from 0 to 600000, not 'soon'".
long long Number(std::string_view Option, const std::string& Text, long long Low, long long High);

}  // namespace KelvoTool
