// SPDX-License-Identifier: GPL-3.0-or-later
// The two system event sounds the program plays.
#pragma once

#include <functional>

namespace Sound {

constexpr unsigned MB_ICONEXCLAMATION = 0x30;  // "dialog-warning"
constexpr unsigned MB_ICONASTERISK = 0x40;     // "dialog-information"

// Plays the desktop's event sound for the given type without waiting for it
// to finish. Falls back to the plain bell when no sound theme can be played.
void MessageBeep(unsigned type);

// Tests record the sounds instead of hearing them. An empty function restores
// playing.
using Observer = std::function<void(unsigned type)>;
void SetObserver(Observer observer);

}  // namespace Sound
