/*
 * Sends one datagram between two endpoints over loopback, has the receiver return that same
 * packet, and checks that the sender gets its bytes back.
 */
#include "interpose.h"
#include "vesk.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

TEST(Smoke, EchoOverLoopback) {
  int a = veskSocket(0), b = veskSocket(0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(a, reinterpret_cast<sockaddr *>(&sa), &len), 0);
  ASSERT_EQ(veskConnect(b, htonl(INADDR_LOOPBACK), ntohs(sa.sin_port)), 0);
  ASSERT_EQ(veskSend(b, "ping", 4), 4);
  VeskPkt p = veskRecv(a, 1000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(veskPktLen(p), 4);
  veskReturnPacket(p, 4);
  veskFreePacket(p);
  VeskPkt r = veskRecv(b, 1000);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(static_cast<char *>(veskBufPtr(r)), 4), "ping");
  veskFreePacket(r);
  // Both packets must be freed before this count; the endpoints are still open here.
  EXPECT_EQ(vt::libraryLiveBlocks(), 0);
  veskClose(a);
  veskClose(b);
}
