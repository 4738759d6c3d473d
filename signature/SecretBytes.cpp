// SPDX-License-Identifier: GPL-3.0-or-later
#include "signature/SecretBytes.h"

#include "crypto/Sodium.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <sys/prctl.h>
#include <new>
#include <utility>

namespace KelvoSignature {

// Keeps secret bytes in one sodium_malloc buffer per object and fills such a buffer from a file.
// The constructor fixes the capacity; Resize changes just the used length within it, and a move
// hands over the pointer and leaves the source null with zero sizes, so one object frees the
// buffer. ReadSecretLine stores a byte past the used length and then counts it with Resize.
TSecretBytes::TSecretBytes(std::size_t Capacity) : FCapacity(Capacity)
{
    if (!KelvoCrypto::SodiumReady())
        throw std::bad_alloc();
    // At least one byte is allocated, so Capacity 0 still gives a pointer while FCapacity stays 0.
    FData = static_cast<char*>(sodium_malloc(std::max<std::size_t>(Capacity, 1)));
    if (FData == nullptr)
        throw std::bad_alloc();
    sodium_memzero(FData, std::max<std::size_t>(Capacity, 1));
}

TSecretBytes::~TSecretBytes()
{
    if (FData != nullptr)
        sodium_free(FData);  // wipes the bytes before it frees them
}

TSecretBytes::TSecretBytes(TSecretBytes&& Other) noexcept
    : FData(std::exchange(Other.FData, nullptr)), FSize(std::exchange(Other.FSize, 0)),
      FCapacity(std::exchange(Other.FCapacity, 0))
{
}

TSecretBytes& TSecretBytes::operator=(TSecretBytes&& Other) noexcept
{
    if (this != &Other) {
        if (FData != nullptr)
            sodium_free(FData);
        FData = std::exchange(Other.FData, nullptr);
        FSize = std::exchange(Other.FSize, 0);
        FCapacity = std::exchange(Other.FCapacity, 0);
    }
    return *this;
}

void TSecretBytes::Resize(std::size_t Size)
{
    // Clamped, not refused: with capacity 16, Resize(20) uses 16.
    const std::size_t size = std::min(Size, FCapacity);
    if (size < FSize)
        sodium_memzero(FData + size, FSize - size);
    FSize = size;
}

void TSecretBytes::Wipe()
{
    if (FData != nullptr)
        sodium_memzero(FData, FCapacity);
    FSize = 0;
}

void WipeBytes(void* Data, std::size_t Size) { sodium_memzero(Data, Size); }

bool KeepOutOfCoreDumps() { return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

TSecretLine ReadSecretLine(const std::string& Path, std::size_t Limit, bool RetryInterrupted)
{
    TSecretLine line{TSecretBytes(std::max<std::size_t>(Limit, 1))};
    int fd = -1;
    do
        fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR && RetryInterrupted);
    if (fd < 0) {
        line.Error = errno;
        return line;
    }
    std::size_t size = 0;
    // A file "ab\ncd" gives "ab\n", size 3, with Ended set. End of file, or Limit bytes without a
    // line end, leaves Ended false and Error 0.
    while (size < Limit && !line.Ended) {
        const ssize_t got = read(fd, line.Bytes.Data() + size, 1);
        if (got < 0 && errno == EINTR && RetryInterrupted)
            continue;
        if (got < 0) {
            line.Error = errno;
            break;
        }
        if (got == 0)
            break;
        line.Ended = line.Bytes.Data()[size] == '\n';
        line.Bytes.Resize(++size);
    }
    close(fd);
    return line;
}

}  // namespace KelvoSignature
