// SPDX-License-Identifier: GPL-3.0-or-later
// Scratch files for tests: a fresh directory under /tmp that goes with
// everything in it, and file contents that hold every byte value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TScratchDir {
public:
    TScratchDir();
    ~TScratchDir();
    TScratchDir(const TScratchDir&) = delete;
    TScratchDir& operator=(const TScratchDir&) = delete;

    const std::string& Path() const { return FPath; }
    std::string File(const std::string& Name) const { return FPath + "/" + Name; }
    // Writes a file of the directory and returns its path.
    std::string Write(const std::string& Name, std::string_view Content) const;
    std::string Write(const std::string& Name, const std::vector<unsigned char>& Content) const;
    // The whole file, or nothing when it cannot be read.
    std::optional<std::string> Read(const std::string& Name) const;
    // Every name in the directory, hidden ones included, sorted.
    std::vector<std::string> Names() const;
    // Every name in the directory in the order the file system enumerates
    // them (readdir's order), "." and ".." left out.
    std::vector<std::string> EnumerationOrder() const;
    // Writes the files in the order given (best neither sorted nor reversed,
    // so that an enumeration in creation order or its reverse is unsorted),
    // then, while the enumeration still comes out sorted (a hash order can),
    // up to 20 more files "more-<n><Suffix>" with the same content. Returns
    // the enumeration order, sorted only when all of that did not help.
    std::vector<std::string> WriteUnsorted(const std::vector<std::string>& Names, std::string_view Content,
                                           const std::string& Suffix) const;

private:
    std::string FPath;
};

// Size bytes that hold every byte value (NUL and 0x1A included) in an order
// that differs from block to block and from seed to seed.
std::string PatternText(std::size_t Size, unsigned Seed = 1);
