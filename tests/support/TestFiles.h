// SPDX-License-Identifier: GPL-3.0-or-later
// Whole files and lines of text, as tests read and write them.
#pragma once

#include <string>
#include <vector>

// The whole file; "" when it cannot be read.
std::string ReadAll(const std::string& Path);
// Writes the whole file, replacing what it held; throws when it cannot.
void WriteAll(const std::string& Path, const std::string& Bytes);
// The lines of Text without their line ends.
std::vector<std::string> Lines(const std::string& Text);
