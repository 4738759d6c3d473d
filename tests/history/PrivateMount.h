// SPDX-License-Identifier: GPL-3.0-or-later
// A small file system of the test's own: a tmpfs mounted over a scratch
// folder in a mount namespace that only this test process sees, to make a
// full disk or a read-only file system without touching the machine's.
#pragma once

#include <cstddef>
#include <string>

class TPrivateTmpfs {
public:
    // Mounts a tmpfs of Bytes at Path. Check Mounted(); Why says what failed
    // (a test skips when the process may not mount).
    TPrivateTmpfs(const std::string& Path, std::size_t Bytes);
    ~TPrivateTmpfs();
    TPrivateTmpfs(const TPrivateTmpfs&) = delete;
    TPrivateTmpfs& operator=(const TPrivateTmpfs&) = delete;

    bool Mounted() const { return FMounted; }
    const std::string& Why() const { return FWhy; }
    // Makes the file system read-only; false with Why set when it cannot.
    bool MakeReadOnly();
    // Fills the free space with a file; returns its size.
    std::size_t Fill(const std::string& Name);

private:
    std::string FPath;
    std::string FWhy;
    bool FMounted = false;
};
