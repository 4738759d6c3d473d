// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/UdpLink.h"

#include "upload/Protocol.h"

namespace KelvoUpload {

TUdpLink::TUdpLink() : FOwned(std::make_unique<TUdpSocket>()), FSocket(*FOwned)
{
    FSocket.OnError = [this](TUdpSocket&, int SocketError) { ReportError(SocketError); };
}

TUdpLink::TUdpLink(TUdpSocket& Socket) : FSocket(Socket)
{
    // A reply is what a receive returns; only the errors are told.
    FSocket.OnReceive = nullptr;
    FSocket.OnError = [this](TUdpSocket&, int SocketError) { ReportError(SocketError); };
}

TUdpLink::~TUdpLink() { FSocket.OnError = nullptr; }

void TUdpLink::Open(const std::optional<unsigned>& Address)
{
    FSocket.SetLocalPort(Protocol::DevicePortText);
    FSocket.SetRemoteAddress(Address);
    FSocket.SetRemotePort(Protocol::DevicePortText);
    FSocket.Open();
    FSocket.SetActive(true);
}

}  // namespace KelvoUpload
