// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's link to one device: what a run asks of it, and nothing more.
// The real one is a UDP socket (TUdpLink); a test gives one of its own that
// answers as it is scripted. A failing call reports the host's error number
// to the link's listener, from inside the call, and then returns its
// failure, as the socket does.
#pragma once

#include <optional>

namespace KelvoUpload {

// Who hears of the link's errors: the run that uses the link.
class TLinkListener {
public:
    virtual ~TLinkListener() = default;
    virtual void LinkError(int SocketError) = 0;
};

class TLink {
public:
    virtual ~TLink() = default;

    // The one listener (none: errors go unheard).
    void Listen(TLinkListener* Listener) { FListener = Listener; }

    // Points the link at Address (none: it could not be made out, and the
    // connect fails with EDESTADDRREQ) on the device's port and opens it.
    // Puts nothing on the wire.
    virtual void Open(const std::optional<unsigned>& Address) = 0;
    // True while the link has a socket.
    virtual bool Active() const = 0;
    // Closes the link; every step is taken even when one fails.
    virtual void Close() = 0;

    // Sends one datagram of exactly Len bytes: the count sent, or -1.
    virtual int Send(const void* Data, int Len) = 0;
    // True when the first queued datagram holds exactly one byte; it stays
    // queued. Never waits.
    virtual bool ReplyQueued() = 0;
    // The first queued datagram is not one byte long, and stays at the head
    // of the queue until a receive or close: the descriptor keeps showing it.
    virtual bool Stalled() const = 0;
    // Takes the first queued datagram: the count received, or -1.
    virtual int Receive(void* Data, int Len) = 0;
    // Drops every queued datagram and returns how many it dropped.
    virtual int DiscardQueued() = 0;
    // The descriptor that becomes readable when a datagram arrives (-1: none).
    virtual int Handle() const = 0;

protected:
    void ReportError(int SocketError)
    {
        if (FListener != nullptr)
            FListener->LinkError(SocketError);
    }

private:
    TLinkListener* FListener = nullptr;
};

}  // namespace KelvoUpload
