// SPDX-License-Identifier: GPL-3.0-or-later
// libsodium's start-up, once for every part that uses it (the signatures,
// the history's digests and ids, secret memory).
#pragma once

namespace KelvoCrypto {

// Makes sure libsodium is ready; false when it cannot be.
bool SodiumReady();

// The same, throwing std::runtime_error with the reason when it cannot be.
void StartSodium();

}  // namespace KelvoCrypto
