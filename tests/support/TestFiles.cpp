// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/TestFiles.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

// Reads and writes whole files in binary mode, so bytes pass unchanged, and splits text into
// lines. A failed read looks like an empty file, while a failed write throws.
std::string ReadAll(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& Path, const std::string& Bytes)
{
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out << Bytes;
    if (!out)
        throw std::runtime_error("cannot write " + Path);
}

std::vector<std::string> Lines(const std::string& Text)
{
    std::vector<std::string> lines;
    std::istringstream in(Text);
    // "a\n\nb\n" gives "a", "" and "b": inner empty lines are kept, and the final line end adds
    // none.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
