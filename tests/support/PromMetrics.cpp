// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/PromMetrics.h"

#include "tests/support/ChildProgram.h"

#include <gtest/gtest.h>

#include <sstream>

namespace PromMetrics {

// Checks Prometheus text in two ways: by splitting it into a map that a test can compare, and by
// handing it to promtool. Samples reports a bad line as a test failure and goes on, so one call
// shows every bad line and still returns the good samples. Both promtool functions run
// KELVO_PROMTOOL through RunProgram and return an empty string for acceptance, else the status and
// output for the test to print. A map from Samples can be passed on as the Series of a query.
std::map<std::string, std::string> Samples(const std::string& Text)
{
    std::map<std::string, std::string> samples;
    std::istringstream in(Text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // Label values may hold spaces, so the last space is the split: a{b="c d"} 1 gives the
        // series a{b="c d"} and the value 1.
        const std::size_t gap = line.rfind(' ');
        if (gap == std::string::npos || gap == 0) {
            ADD_FAILURE() << "not a sample: " << line;
            continue;
        }
        // emplace keeps the first value of a repeated series, and its false result is what reveals
        // the repeat.
        const bool added = samples.emplace(line.substr(0, gap), line.substr(gap + 1)).second;
        EXPECT_TRUE(added) << "a series given twice: " << line;
    }
    return samples;
}

std::string PromtoolFindings(const std::string& Text)
{
    TProgramStart start;
    start.Argv = {KELVO_PROMTOOL, "check", "metrics"};
    start.Input = TProgramStart::TInput::Bytes;
    start.Stdin = Text;
    const TProgramRun run = RunProgram(start);
    // Any output counts as a finding, even with status 0.
    if (run.Status == 0 && run.Out.empty() && run.Err.empty())
        return "";
    return "promtool check metrics: status " + std::to_string(run.Status) + "\n" + run.Out + run.Err;
}

namespace {

// A YAML single-quoted scalar.
std::string YamlQuoted(const std::string& Text)
{
    std::string out = "'";
    // Only the single quote needs escaping in this YAML form, by doubling it: it's becomes
    // 'it''s'. The double quotes and backslashes of labels pass unchanged.
    for (const char c : Text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::string PromtoolQueryFindings(const std::map<std::string, std::string>& Series, const std::string& Query,
                                  const std::vector<std::string>& Expected)
{
    std::string test = "tests:\n  - interval: 1m\n    input_series:\n";
    for (const auto& [series, value] : Series)
        test += "      - series: " + YamlQuoted(series) + "\n        values: " + YamlQuoted(value) + "\n";
    // Each series has one value, which falls at time 0, so the query is evaluated there.
    test += "    promql_expr_test:\n      - expr: " + YamlQuoted(Query) + "\n        eval_time: 0m\n";
    test += Expected.empty() ? "        exp_samples: []\n" : "        exp_samples:\n";
    for (const std::string& series : Expected)
        test += "          - labels: " + YamlQuoted(series) + "\n            value: 1\n";
    // The directory goes when the function returns, so the report below carries the rule file's
    // text.
    TScratchDir scratch;
    TProgramStart start;
    start.Argv = {KELVO_PROMTOOL, "test", "rules", scratch.Write("query-test.yml", test)};
    const TProgramRun run = RunProgram(start);
    if (run.Status == 0)
        return "";
    return "promtool test rules: status " + std::to_string(run.Status) + "\n" + run.Out + run.Err + "\n" + test;
}

}  // namespace PromMetrics
