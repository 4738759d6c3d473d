// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/qt/Sound.h"

#include "tests/support/ScratchDir.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace {

TEST(SoundOutput, NeedsASoundServerOrAnAlsaPlaybackDevice)
{
    TScratchDir scratch;
    namespace fs = std::filesystem;
    const fs::path root = scratch.Path();
    fs::create_directories(root / "snd-none");
    fs::create_directories(root / "snd-capture");
    scratch.Write("snd-capture/pcmC0D0c", "");  // a microphone plays nothing
    scratch.Write("snd-capture/controlC0", "");
    fs::create_directories(root / "snd-card");
    scratch.Write("snd-card/pcmC0D0p", "");
    fs::create_directories(root / "run-empty");
    fs::create_directories(root / "run-pulse/pulse");
    scratch.Write("run-pulse/pulse/native", "");
    fs::create_directories(root / "run-pipewire");
    scratch.Write("run-pipewire/pipewire-0", "");

    struct TCase {
        std::string DevSnd, RuntimeDir, PulseServer;
        bool Available;
    };
    const std::string d = scratch.Path() + "/";
    const TCase cases[] = {
        {d + "missing", "", "", false},              // a container or server: no /dev/snd at all
        {d + "snd-none", d + "run-empty", "", false},
        {d + "snd-capture", "", "", false},
        {d + "snd-card", "", "", true},
        {d + "missing", d + "run-pulse", "", true},
        {d + "missing", d + "run-pipewire", "", true},
        {d + "missing", d + "run-empty", "tcp:sound.example", true},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(Sound::SoundOutputAvailable({c.DevSnd, c.RuntimeDir, c.PulseServer}), c.Available)
            << c.DevSnd << " " << c.RuntimeDir << " " << c.PulseServer;
}

// On a host without sound, a sound prints nothing: the sound library's
// errors ("ALSA lib ... Unknown PCM default") would otherwise mix into the
// terminal the loader was started from, at every upload.
TEST(SoundOutput, ANoSoundHostStaysQuiet)
{
    if (Sound::SoundOutputAvailable(Sound::ThisSoundHost()))
        GTEST_SKIP() << "this host can play sounds";
    TScratchDir scratch;
    const std::string log = scratch.File("stderr");
    const int saved = dup(STDERR_FILENO);
    const int file = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDERR_FILENO);
    close(file);
    Sound::SetObserver({});
    Sound::MessageBeep(Sound::MB_ICONEXCLAMATION);
    Sound::MessageBeep(Sound::MB_ICONASTERISK);
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(scratch.Read("stderr").value_or("?"), "");
}

}  // namespace
