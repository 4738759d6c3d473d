// SPDX-License-Identifier: GPL-3.0-or-later
// How every command-line tool reads its options, so they all answer alike:
// "--name VALUE" or "--name=VALUE", flags that take no value, "--" ending the
// options, a repeated option refused unless the tool allows it, an unknown
// option refused, a missing value refused. Each tool keeps the checks of the
// values themselves (numbers, files, addresses).
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ToolOptions {

// One option a tool knows.
struct TOption {
    std::string_view Long;         // "--address"; the name the tool is told
    std::string_view Short;        // "-a", or empty
    bool TakesValue = false;
    bool Repeatable = false;       // may be given more than once
};

constexpr TOption Flag(std::string_view Long, std::string_view Short = {}) { return {Long, Short, false, false}; }
constexpr TOption Value(std::string_view Long, std::string_view Short = {}) { return {Long, Short, true, false}; }
// A value option that may be given again, each value kept in order.
constexpr TOption Repeatable(std::string_view Long) { return {Long, {}, true, true}; }

inline constexpr TOption Help = Flag("--help", "-h");
inline constexpr TOption Version = Flag("--version");

// An option as given: its long name and its value (empty for a flag).
struct TGiven {
    std::string Name;
    std::string Value;
};

// An argument that is no option, and its place among the arguments (from 0).
struct TOperand {
    std::string Text;
    std::size_t Index = 0;
};

struct TCommandLine {
    std::vector<TGiven> Options;     // in the order given
    std::vector<TOperand> Operands;  // in the order given

    bool Has(std::string_view Long) const;
};

enum class TProblem { Unknown, Repeated, TakesNoValue, NeedsValue };

// A command line the table refuses. what() is the message for the user,
// without the program's name; Option() the option as written, without any
// "=VALUE".
class EBadOption : public std::invalid_argument {
public:
    EBadOption(TProblem Problem, std::string Option, const std::string& Message)
        : std::invalid_argument(Message), FProblem(Problem), FOption(std::move(Option)) {}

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

}  // namespace ToolOptions
