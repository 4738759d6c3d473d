// SPDX-License-Identifier: GPL-3.0-or-later
// The real link: a UDP socket of the host layer, connected to the device.
// It is given the socket (the window's own) or makes one of its own, and
// hears the socket's errors for as long as it lives.
#pragma once

#include "platform/posix/Sockets.h"
#include "upload/Link.h"

#include <memory>

namespace KelvoUpload {

class TUdpLink : public TLink {
public:
    TUdpLink();  // with a socket of its own
    explicit TUdpLink(TUdpSocket& Socket);
    ~TUdpLink() override;
    TUdpLink(const TUdpLink&) = delete;
    TUdpLink& operator=(const TUdpLink&) = delete;

    TUdpSocket& Socket() { return FSocket; }

    void Open(const std::optional<unsigned>& Address) override;
    bool Active() const override { return FSocket.Active(); }
    void Close() override { FSocket.Close(); }
    int Send(const void* Data, int Len) override { return FSocket.SendBuf(Data, Len); }
    bool ReplyQueued() override { return FSocket.WaitForData(0); }
    bool Stalled() const override { return FSocket.Stalled(); }
    int Receive(void* Data, int Len) override { return FSocket.ReceiveBuf(Data, Len); }
    int DiscardQueued() override { return FSocket.DiscardQueued(); }
    int Handle() const override { return FSocket.Handle(); }

private:
    std::unique_ptr<TUdpSocket> FOwned;
    TUdpSocket& FSocket;
};

}  // namespace KelvoUpload
