// SPDX-License-Identifier: MIT
// The C++ face of the receive facts and the error queue: what the C
// results become (optionals, error codes, an Error value). The behaviour
// underneath is tested in test_recv_info.cpp.
#include "vesk.hpp"

#include <netinet/ip_icmp.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

using namespace std::chrono_literals;
using vesk::Address;
using vesk::Endpoint;
using vesk::Ipv4;
using vesk::Packet;

namespace {

// A failed open is recorded without ending the test, and the caller gets a default Endpoint that
// is not open. The tests that go on to exchange datagrams therefore assert is_open() first.
Endpoint openEndpoint() {
  auto ep = Endpoint::open(0);
  EXPECT_TRUE(ep) << ep.error().message();
  return ep ? std::move(*ep) : Endpoint{};
}

Address loopbackOf(const Endpoint &ep) {
  return Address(Ipv4::loopback(), ep.local_port().value_or(0));
}

TEST(CppRecvInfo, PacketFactsAreOptionals) {
  Endpoint tx = openEndpoint();
  Endpoint rx = openEndpoint();
  ASSERT_TRUE(tx.is_open() && rx.is_open());
  // Set before both sends, so "plain" carries the same value as "facts". Its missing tos() below
  // then comes from the receiver not having asked, not from the sender.
  ASSERT_TRUE(tx.set_tos(0x2e));
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(tx.send_to(std::string_view("plain"), loopbackOf(rx)));
  auto plain = rx.receive(1s);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->packet.received_at());
  EXPECT_FALSE(plain->packet.tos());
  EXPECT_FALSE(plain->packet.ttl());

  // The facts are asked for on the receiving endpoint and apply to datagrams it reads from here
  // on.
  ASSERT_TRUE(rx.set_recv_info(VESK_INFO_TIME | VESK_INFO_TOS | VESK_INFO_TTL));
  ASSERT_TRUE(tx.send_to(std::string_view("facts"), loopbackOf(rx)));
  auto got = rx.receive(1s);
  ASSERT_TRUE(got) << got.error().message();
  auto at = got->packet.received_at();
  ASSERT_TRUE(at);
  // Stamped on arrival or, while the system's receive clock is still being
  // turned on, at the read: either way after the send began.
  EXPECT_GE(*at, before);
  // The upper bound catches a stamp converted with the wrong unit or epoch, which could still pass
  // the lower one.
  EXPECT_LT(*at - before, 5s);
  EXPECT_EQ(got->packet.tos(), std::optional<std::uint8_t>(0x2e));
  EXPECT_EQ(got->packet.ttl(), std::optional<std::uint8_t>(64))
      << "the default TTL of a loopback send";

  EXPECT_FALSE(Packet().received_at());
  EXPECT_FALSE(Packet().tos());
  auto fresh = Packet::allocate();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->ttl());
}

TEST(CppRecvInfo, NextErrorIsAnErrorValueOrNothing) {
  Endpoint tx = openEndpoint();
  Endpoint refusing = openEndpoint();
  ASSERT_TRUE(tx.is_open() && refusing.is_open());
  // Associated with itself, the port refuses every other sender.
  ASSERT_FALSE(refusing.connect(loopbackOf(refusing)));
  ASSERT_TRUE(tx.set_recv_info(VESK_INFO_ERRORS));
  // Two layers: the outer result says whether the call worked, the inner optional whether an error
  // was queued.
  auto none = tx.next_error();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(tx.send_to(std::string_view("x"), loopbackOf(refusing)));
  // No events are requested, because poll reports POLLERR regardless. A return of 1 thus means the
  // refusal has come back, not that data is readable.
  pollfd pfd{tx.descriptor(), 0, 0};
  ASSERT_EQ(poll(&pfd, 1, 1000), 1);
  auto queued = tx.next_error();
  ASSERT_TRUE(queued);
  ASSERT_TRUE(*queued);
  const vesk::Error &e = **queued;
  EXPECT_EQ(e.error, std::errc::connection_refused);
  EXPECT_EQ(e.destination, loopbackOf(refusing));
  EXPECT_EQ(e.icmp_type, ICMP_DEST_UNREACH);
  EXPECT_EQ(e.icmp_code, ICMP_PORT_UNREACH);
  EXPECT_EQ(e.reporter, std::optional<Ipv4>(Ipv4::loopback()));
  EXPECT_FALSE(e.mtu);
}

TEST(CppRecvInfo, ErrorsBecomeErrorCodes) {
  Endpoint ep = openEndpoint();
  ASSERT_TRUE(ep.is_open());
  EXPECT_EQ(ep.set_recv_info(64).error(), std::errc::invalid_argument);
  // This has to come before the connect below: without a peer there is no path to ask about.
  EXPECT_EQ(ep.path_mtu().error(), std::errc::not_connected);
  auto drops = ep.drops();
  ASSERT_TRUE(drops);
  EXPECT_EQ(*drops, 0u);
  EXPECT_TRUE(ep.set_dont_fragment(true));
  // connect returns an error code, so false is success. Connecting a datagram socket sends
  // nothing, and nobody has to listen on port 9.
  ASSERT_FALSE(ep.connect(Address(Ipv4::loopback(), 9)));
  auto mtu = ep.path_mtu();
  ASSERT_TRUE(mtu) << mtu.error().message();
  EXPECT_GT(*mtu, 0u);

  Endpoint closed;
  EXPECT_EQ(closed.set_tos(0).error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(closed.next_error().error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(closed.drops().error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(closed.set_dont_fragment(true).error(),
            std::errc::bad_file_descriptor);
}

} // namespace
