// SPDX-License-Identifier: GPL-3.0-or-later
// Reading what the tools print for Prometheus: the samples of the text
// format by series, and Debian's promtool as the judge of the format.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace PromMetrics {

// Every sample line's series (name{labels} as written) and its value; a line
// that is neither a sample nor a # comment fails the test, and so does a
// series given twice.
std::map<std::string, std::string> Samples(const std::string& Text);

// What promtool check metrics says of Text: "" when it accepts it without a
// finding, else its status and output.
std::string PromtoolFindings(const std::string& Text);

// What promtool test rules says when Query is evaluated over the samples
// of Series (each a series written as in Samples, and its value): "" when it
// gives exactly the series Expected, each with the value 1.
std::string PromtoolQueryFindings(const std::map<std::string, std::string>& Series, const std::string& Query,
                                  const std::vector<std::string>& Expected);

}  // namespace PromMetrics
