// SPDX-License-Identifier: GPL-3.0-or-later
// Secret bytes (a password, a passphrase, a key file's text) kept in one
// place of their own: memory from sodium_malloc, which is locked in RAM (never
// swapped out), left out of core dumps, and wiped when it is freed. Its size
// is fixed when it is made, so the bytes are never copied to grow it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace KelvoSignature {

class TSecretBytes {
public:
    // Room for Capacity bytes, none used. Throws std::bad_alloc when the
    // memory cannot be had.
    explicit TSecretBytes(std::size_t Capacity);
    ~TSecretBytes();
    TSecretBytes(TSecretBytes&& Other) noexcept;
    TSecretBytes& operator=(TSecretBytes&& Other) noexcept;
    TSecretBytes(const TSecretBytes&) = delete;
    TSecretBytes& operator=(const TSecretBytes&) = delete;

    char* Data() { return FData; }
    const char* Data() const { return FData; }
    std::size_t Size() const { return FSize; }
    std::size_t Capacity() const { return FCapacity; }
    // The first Size bytes are used (Size at most Capacity); the rest is wiped.
    void Resize(std::size_t Size);
    std::string_view View() const { return {FData, FSize}; }
    // Every byte zero, none used.
    void Wipe();

private:
    char* FData = nullptr;
    std::size_t FSize = 0;
    std::size_t FCapacity = 0;
};

// The first line of a file, read into secret memory.
struct TSecretLine;

// Reads the first line of the file at Path (a password or passphrase file;
// a terminal it names never becomes this process's controlling one) into
// secret memory, at most Limit bytes of it, its "\n" included: one byte a
// read, so that nothing after the line is taken from a pipe, and a file
// without a line end within Limit bytes (a device, a huge file) is read no
// further. An open or a read a signal interrupts is tried again when
// RetryInterrupted, else it ends the reading with EINTR.
TSecretLine ReadSecretLine(const std::string& Path, std::size_t Limit, bool RetryInterrupted);

struct TSecretLine {
    TSecretBytes Bytes;
    bool Ended = false;  // the line's "\n" came (and is the last byte)
    int Error = 0;       // 0, or the errno of the failed open or read
};

// Zeroes Size bytes at Data in a way the compiler cannot leave out: for a
// secret's copy that must go (a terminal's line, an environment variable).
void WipeBytes(void* Data, std::size_t Size);

// Makes this process undumpable: no core dump, and no debugger of another
// user (nor /proc/PID/mem) reads its memory. False when the system refused.
bool KeepOutOfCoreDumps();

}  // namespace KelvoSignature
