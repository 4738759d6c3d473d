// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/ScratchDir.h"

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>

// Makes a uniquely named directory under /tmp, works on files inside it by name, and removes the
// whole tree on destruction. Both Write overloads end in the same binary write, and WriteUnsorted
// combines Write with EnumerationOrder to get a directory whose raw listing is not sorted.
// PatternText stands apart and computes repeatable bytes from a size and a seed. Failures to
// create, write or enumerate throw, while Read returns nothing for a file it cannot open.
TScratchDir::TScratchDir()
{
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/kelvo-test-XXXXXX";
    if (mkdtemp(name) == nullptr)
        throw std::runtime_error("cannot make a scratch directory");
    FPath = name;
}

TScratchDir::~TScratchDir()
{
    // With an error code remove_all reports a failure here and does not throw it out of the
    // destructor.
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
    // For an empty file this sets content's fail bit, but str() still gives "", so an empty file
    // stays distinct from an unreadable one.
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

std::vector<std::string> TScratchDir::EnumerationOrder() const
{
    std::vector<std::string> names;
    DIR* dir = opendir(FPath.c_str());
    if (dir == nullptr)
        throw std::runtime_error("cannot read " + FPath);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

std::vector<std::string> TScratchDir::WriteUnsorted(const std::vector<std::string>& Names,
                                                    std::string_view Content, const std::string& Suffix) const
{
    for (const std::string& name : Names)
        Write(name, Content);
    std::vector<std::string> order = EnumerationOrder();
    // A list of no names or one name counts as sorted, so it gets more files too. The loop stops
    // at the first unsorted listing.
    for (int more = 0; more < 20 && std::is_sorted(order.begin(), order.end()); ++more) {
        Write("more-" + std::to_string(more) + Suffix, Content);
        order = EnumerationOrder();
    }
    return order;
}

std::string PatternText(std::size_t Size, unsigned Seed)
{
    std::string bytes(Size, '\0');
    unsigned state = Seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < Size; ++i) {
        // Unsigned arithmetic wraps, so the sequence is well defined and repeats for the same
        // seed; a shorter text is the beginning of a longer one.
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>((state >> 16) ^ i);
    }
    return bytes;
}
