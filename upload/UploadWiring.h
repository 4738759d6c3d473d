// SPDX-License-Identifier: GPL-3.0-or-later
// The one wiring of a link and Timer1 to what handles them: the window's
// form, or an upload sequence run without a window. Target has the
// handlers UDPDataReceived2, UdpSocket1Error and Timer1Timer; Timer1Event is
// what the host's Timer1 calls when it fires.
#pragma once

#include "platform/posix/Sockets.h"

#include <functional>

template <class TTarget>
void WireUpload(TTarget& Target, TUdpSocket& Link, std::function<void()>& Timer1Event)
{
    Link.OnReceive = [&Target](TUdpSocket& Sender, char* Buf, int& DataLen) {
        Target.UDPDataReceived2(Sender, Buf, DataLen);
    };
    Link.OnError = [&Target](TUdpSocket& Sender, int SocketError) { Target.UdpSocket1Error(Sender, SocketError); };
    Timer1Event = [&Target] { Target.Timer1Timer(); };
}
