// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/qt/Sound.h"

#include <QApplication>
#include <canberra.h>
#include <cstdlib>
#include <filesystem>

namespace Sound {
namespace {

Observer& CurrentObserver()
{
    static Observer observer;
    return observer;
}

// One libcanberra context for the life of the program, made on first use;
// none on a host that cannot play sounds.
ca_context* Context()
{
    // The lambda runs once and its result is kept, a null one too: a host found without sound at
    // the first beep is not probed again.
    static ca_context* context = [] {
        if (!SoundOutputAvailable(ThisSoundHost()))
            return static_cast<ca_context*>(nullptr);
        ca_context* made = nullptr;
        if (ca_context_create(&made) != CA_SUCCESS)
            return static_cast<ca_context*>(nullptr);
        ca_context_change_props(made, CA_PROP_APPLICATION_NAME, "Kelvo Loader",
                                CA_PROP_APPLICATION_ID, KELVO_APP_ID, nullptr);
        return made;
    }();
    return context;
}

}  // namespace

TSoundHost ThisSoundHost()
{
    TSoundHost host;
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"))
        host.RuntimeDir = dir;
    if (const char* server = std::getenv("PULSE_SERVER"))
        host.PulseServer = server;
    return host;
}

// Looks for signs of an output without opening one: a named server, then a sound server's socket
// in the runtime directory, then a playback device. The first found settles it.
bool SoundOutputAvailable(const TSoundHost& Host)
{
    namespace fs = std::filesystem;
    // With an error_code the filesystem calls report failure here instead of throwing; a DevSnd
    // that cannot be opened ends the search with false.
    std::error_code error;
    if (!Host.PulseServer.empty())
        return true;
    if (!Host.RuntimeDir.empty())
        for (const char* socket : {"pulse/native", "pipewire-0"})
            if (fs::exists(fs::path(Host.RuntimeDir) / socket, error))
                return true;
    // ALSA names its playback devices pcmC<card>D<device>p.
    for (fs::directory_iterator it(Host.DevSnd, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // "pcmC0D0p" matches; "pcmC0D0c", a capture device, does not.
        if (name.starts_with("pcmC") && name.ends_with("p"))
            return true;
    }
    return false;
}

void SetObserver(Observer observer) { CurrentObserver() = std::move(observer); }

void MessageBeep(unsigned type)
{
    if (CurrentObserver()) {
        CurrentObserver()(type);
        return;
    }
    // Every type other than MB_ICONEXCLAMATION gets the information sound.
    const char* event = type == MB_ICONEXCLAMATION ? "dialog-warning" : "dialog-information";
    ca_context* context = Context();
    // The null test must come first, as Context() may give none. QApplication::beep() stands in
    // both then and when libcanberra does not accept the sound.
    if (context == nullptr ||
        ca_context_play(context, 0, CA_PROP_EVENT_ID, event, CA_PROP_EVENT_DESCRIPTION,
                        "Kelvo Loader", nullptr) != CA_SUCCESS)
        QApplication::beep();
}

}  // namespace Sound
