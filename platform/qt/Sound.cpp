// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/qt/Sound.h"

#include <QApplication>
#include <canberra.h>

namespace Sound {
namespace {

Observer& CurrentObserver()
{
    static Observer observer;
    return observer;
}

// One libcanberra context for the life of the program, made on first use.
ca_context* Context()
{
    static ca_context* context = [] {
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

void SetObserver(Observer observer) { CurrentObserver() = std::move(observer); }

void MessageBeep(unsigned type)
{
    if (CurrentObserver()) {
        CurrentObserver()(type);
        return;
    }
    const char* event = type == MB_ICONEXCLAMATION ? "dialog-warning" : "dialog-information";
    ca_context* context = Context();
    if (context == nullptr ||
        ca_context_play(context, 0, CA_PROP_EVENT_ID, event, CA_PROP_EVENT_DESCRIPTION,
                        "Kelvo Loader", nullptr) != CA_SUCCESS)
        QApplication::beep();
}

}  // namespace Sound
