// SPDX-License-Identifier: GPL-3.0-or-later
// The two system event sounds the program plays.
#pragma once

#include <functional>
#include <string>

namespace Sound {

constexpr unsigned MB_ICONEXCLAMATION = 0x30;  // "dialog-warning"
constexpr unsigned MB_ICONASTERISK = 0x40;     // "dialog-information"

// Plays the desktop's event sound for the given type without waiting for it
// to finish. Falls back to the plain bell when no sound theme can be played.
void MessageBeep(unsigned type);

// Whether this host can play a sound at all: a sound server (PulseAudio or
// PipeWire) to talk to, or an ALSA playback device. Without either, the sound
// library would only print errors for every sound; the plain bell is used.
struct TSoundHost {
    std::string DevSnd = "/dev/snd";  // ALSA's device nodes
    std::string RuntimeDir;           // $XDG_RUNTIME_DIR
    std::string PulseServer;          // $PULSE_SERVER
};
TSoundHost ThisSoundHost();
bool SoundOutputAvailable(const TSoundHost& Host);

// Tests record the sounds instead of hearing them. An empty function restores
// playing.
using Observer = std::function<void(unsigned type)>;
void SetObserver(Observer observer);

}  // namespace Sound
