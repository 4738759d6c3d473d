// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/ScratchDir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>

TScratchDir::TScratchDir()
{
    char name[] = "/tmp/kelvo-test-XXXXXX";
    if (mkdtemp(name) == nullptr)
        throw std::runtime_error("cannot make a scratch directory");
    FPath = name;
}

TScratchDir::~TScratchDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
}

std::string TScratchDir::Write(const std::string& Name, std::string_view Content) const
{
    const std::string path = File(Name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(Content.data(), static_cast<std::streamsize>(Content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

std::string TScratchDir::Write(const std::string& Name, const std::vector<unsigned char>& Content) const
{
    return Write(Name, std::string_view(reinterpret_cast<const char*>(Content.data()), Content.size()));
}

std::optional<std::string> TScratchDir::Read(const std::string& Name) const
{
    std::ifstream in(File(Name), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> TScratchDir::Names() const
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(FPath))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string PatternText(std::size_t Size, unsigned Seed)
{
    std::string bytes(Size, '\0');
    unsigned state = Seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < Size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>((state >> 16) ^ i);
    }
    return bytes;
}
