// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/ToolOptions.h"

#include "tools/ToolText.h"

#include <algorithm>
#include <set>

namespace ToolOptions {

namespace {

// The result points into Table, so it is good only as long as the table's storage. With two
// matching entries the first one wins.
const TOption* Find(std::span<const TOption> Table, std::string_view Name)
{
    const auto found = std::find_if(Table.begin(), Table.end(), [&](const TOption& Option) {
        return Name == Option.Long || (!Option.Short.empty() && Name == Option.Short);
    });
    return found == Table.end() ? nullptr : &*found;
}

// The size test comes first because front() needs a non-empty string; an empty argument is
// therefore an operand.
bool IsOption(const std::string& Arg) { return Arg.size() > 1 && Arg.front() == '-'; }

}  // namespace

// Only the long spelling matches, since Parse stores that one even when the short one was typed.
bool TCommandLine::Has(std::string_view Long) const
{
    return std::any_of(Options.begin(), Options.end(), [&](const TGiven& Given) { return Given.Name == Long; });
}

TCommandLine Parse(std::span<const TOption> Table, const std::vector<std::string>& Args, std::size_t First)
{
    TCommandLine line;
    // Holds views of the table's long names, so "-h --help" counts as the same option given twice.
    std::set<std::string_view> given;
    bool optionsEnded = false;
    for (std::size_t i = First; i < Args.size(); ++i) {
        const std::string& arg = Args[i];
        if (optionsEnded || !IsOption(arg)) {
            line.Operands.push_back({arg, i});
            continue;
        }
        // Only the first "--" is dropped; a later one is caught by the test above and kept as an
        // operand.
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // With npos, substr takes the whole argument, so "-a=5" is looked up as it stands.
        // Otherwise the first '=' splits: "--name=a=b" has the value "a=b".
        const std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string::npos;
        const std::string name = arg.substr(0, equals);
        const TOption* option = Find(Table, name);
        if (option == nullptr)
            throw EBadOption(TProblem::Unknown, name, ToolText::UnknownOption(arg));
        const std::string longName(option->Long);
        if (!option->Repeatable && !given.insert(option->Long).second)
            throw EBadOption(TProblem::Repeated, name, "option " + longName + " given twice");
        if (!option->TakesValue) {
            // Tests for the '=' itself, so "--help=" is refused too, though nothing follows it.
            if (equals != std::string::npos)
                throw EBadOption(TProblem::TakesNoValue, name, "option " + name + " takes no value");
            line.Options.push_back({longName, {}});
        } else if (equals != std::string::npos) {
            line.Options.push_back({longName, arg.substr(equals + 1)});
        } else if (i + 1 < Args.size()) {
            // Moving i on here keeps the loop from reading the value again as an option or an
            // operand.
            line.Options.push_back({longName, Args[++i]});
        } else {
            throw EBadOption(TProblem::NeedsValue, name, "option " + name + " needs a value");
        }
    }
    return line;
}

}  // namespace ToolOptions
