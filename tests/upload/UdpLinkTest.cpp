// SPDX-License-Identifier: GPL-3.0-or-later
// The real link over a UDP socket: the socket's errors reach the one
// listener, and a socket that outlives its link calls into nothing.
#include "upload/UdpLink.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <vector>

using namespace KelvoUpload;

namespace {

struct THeard : TLinkListener {
    std::vector<int> Errors;
    void LinkError(int SocketError) override { Errors.push_back(SocketError); }
};

TEST(UdpLink, PassesTheSocketsErrorsToItsListenerOnly)
{
    TUdpSocket socket;
    THeard heard;
    {
        TUdpLink link(socket);
        link.Listen(&heard);
        // No address could be made out: the connect is refused, and a send
        // on the link that got no connection fails too.
        link.Open(std::nullopt);
        EXPECT_EQ(heard.Errors, std::vector<int>{EDESTADDRREQ});
        const char password[] = "kelvo";
        link.Close();
        EXPECT_EQ(link.Send(password, sizeof password), -1);
        EXPECT_EQ(heard.Errors, (std::vector<int>{EDESTADDRREQ, ENOTSOCK}));

        link.Listen(nullptr);
        EXPECT_EQ(link.Send(password, sizeof password), -1);
        EXPECT_EQ(heard.Errors.size(), 2u) << "no listener: the error goes unheard";
    }
    // The window's socket outlives the link: its errors no longer reach it.
    EXPECT_FALSE(socket.OnError);
    EXPECT_EQ(socket.SendBuf("x", 1), -1);
    EXPECT_EQ(heard.Errors.size(), 2u);
}

}  // namespace
