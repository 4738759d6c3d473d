// SPDX-License-Identifier: GPL-3.0-or-later
#include "crypto/Sodium.h"

#include <sodium.h>

#include <stdexcept>

namespace KelvoCrypto {

// sodium_init() returns 1 when libsodium already runs, so repeated calls succeed and only a
// negative result fails.
bool SodiumReady() { return sodium_init() >= 0; }

void StartSodium()
{
    if (!SodiumReady())
        throw std::runtime_error("the crypto library libsodium cannot start");
}

}  // namespace KelvoCrypto
