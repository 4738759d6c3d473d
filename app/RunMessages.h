// SPDX-License-Identifier: GPL-3.0-or-later
// Every text and sound the window gives for an upload: the box and the sound
// as a run ends, the asterisk after every run's clean-up, and the socket
// error's box. Plain data: the window plays and shows it, nothing else
// writes these texts.
#pragma once

#include "upload/RunEnding.h"

#include <string>

namespace RunMessages {

constexpr unsigned NoSound = 0;
constexpr unsigned Exclamation = 0x30;  // MessageBeep's exclamation
constexpr unsigned Asterisk = 0x40;     // MessageBeep's asterisk

struct TEndingMessage {
    KelvoUpload::TRunEnding Ending;
    unsigned Sound;    // played just before the box
    const char* Text;  // the error box's text
};

// The endings the window tells, with the sound before the box. An address
// that cannot be read shows its own error's text; the other endings show
// nothing.
inline constexpr TEndingMessage Endings[] = {
    {KelvoUpload::TRunEnding::NoFileSelected, Exclamation, "No File Selected"},
    {KelvoUpload::TRunEnding::OpenFailed, NoSound, "Could Not Open File"},
    {KelvoUpload::TRunEnding::ReadFailed, Exclamation, "Could Not Read File"},
    {KelvoUpload::TRunEnding::InvalidAck, Exclamation, "Invalid ACK"},
    {KelvoUpload::TRunEnding::TimeOut, Exclamation, "Time Out"},
};

// The sound at the end of every run's clean-up, whatever its ending.
constexpr unsigned RunEndSound = Asterisk;

constexpr const TEndingMessage* ForEnding(KelvoUpload::TRunEnding Ending)
{
    for (const TEndingMessage& message : Endings)
        if (message.Ending == Ending)
            return &message;
    return nullptr;
}

// The box of an error the link reports: "Error = " and the number.
inline std::string SocketErrorText(int SocketError) { return "Error = " + std::to_string(SocketError); }

}  // namespace RunMessages
