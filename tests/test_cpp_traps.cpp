// SPDX-License-Identifier: MIT
// What a C++ programmer meets in the first hour with the face: arrays of
// bytes, packets made by std::vector, error codes compared with std::errc,
// ports from variables, replies that cannot go, Results built the way
// std::expected is, text in datagrams, the default destination on many
// threads, and endpoints in a loop of the program's own.
#include "interpose.h"
#include "vesk.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using vesk::Address;
using vesk::Endpoint;
using vesk::Ipv4;
using vesk::Packet;
using vesk::Result;

namespace {

Endpoint openEndpoint() {
  auto ep = Endpoint::open();
  EXPECT_TRUE(ep) << ep.error().message();
  return ep ? std::move(*ep) : Endpoint{};
}

Address loopbackAddressOf(const Endpoint &ep) {
  return Address(Ipv4::loopback(), ep.local_port().value_or(0));
}

std::string received(Endpoint &rx) {
  auto got = rx.receive(1s);
  EXPECT_TRUE(got) << got.error().message();
  return got ? std::string(got->packet.text()) : std::string("<nothing>");
}

// ---------------------------------------------------------------------------
// Arrays: every byte of the array and none past it
// ---------------------------------------------------------------------------

// The arrays sit between other members, as the frame of a struct does: a
// read past an array's end sends a neighbour (and the address sanitizer
// reports it). Each is sent the ways the refusal's message names.
TEST(CppArrays, ArraysWithAndWithoutZeroBytesGoWhole) {
  Endpoint tx = openEndpoint();
  Endpoint rx = openEndpoint();
  const Address to = loopbackAddressOf(rx);
  ASSERT_FALSE(tx.connect(to));
  struct {
    char before[4] = {'B', 'B', 'B', 'B'};
    char zeros[8] = {1, 2, 0, 0, 5, 0, 7, 0};
    char noZero[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    unsigned char octets[3] = {0, 0xff, 0};
    std::byte bytes[2] = {std::byte{0x10}, std::byte{0}};
    char after[4] = {'A', 'A', 'A', 'A'};
  } frame;
  struct Row {
    const char *what;
    Result<std::size_t> (*send)(Endpoint &, const decltype(frame) &, Address);
    std::string expected;
  };
  const Row rows[] = {
      {"char array with zero bytes, as bytes",
       [](Endpoint &ep, const decltype(frame) &f, Address) {
         return ep.send(std::as_bytes(std::span(f.zeros)));
       },
       std::string("\1\2\0\0\5\0\7\0", 8)},
      {"char array without a zero byte, as bytes, to an address",
       [](Endpoint &ep, const decltype(frame) &f, Address a) {
         return ep.send_to(std::as_bytes(std::span(f.noZero)), a);
       },
       "abcdefgh"},
      {"char array without a zero byte, as text of its length",
       [](Endpoint &ep, const decltype(frame) &f, Address) {
         return ep.send(std::string_view(f.noZero, sizeof f.noZero));
       },
       "abcdefgh"},
      {"char array with zero bytes, as a span of char",
       [](Endpoint &ep, const decltype(frame) &f, Address) {
         return ep.send(std::span(f.zeros));
       },
       std::string("\1\2\0\0\5\0\7\0", 8)},
      {"unsigned char array: its full extent",
       [](Endpoint &ep, const decltype(frame) &f, Address a) {
         return ep.send_to(f.octets, a);
       },
       std::string("\0\xff\0", 3)},
      {"std::byte array: its full extent",
       [](Endpoint &ep, const decltype(frame) &f, Address) {
         return ep.send(f.bytes);
       },
       std::string("\x10\0", 2)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    auto sent = row.send(tx, frame, to);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, row.expected.size());
    EXPECT_EQ(received(rx), row.expected);
  }
}

// A string literal is text through its string_view; a C string (a pointer)
// still goes up to its zero.
TEST(CppArrays, TextGoesWithoutItsTerminatingZero) {
  Endpoint tx = openEndpoint();
  Endpoint rx = openEndpoint();
  const Address to = loopbackAddressOf(rx);
  const char *cString = "pointer";
  ASSERT_TRUE(tx.send_to("hello"sv, to));
  EXPECT_EQ(received(rx), "hello");
  ASSERT_TRUE(tx.send_to(cString, to));
  EXPECT_EQ(received(rx), "pointer");
  ASSERT_TRUE(tx.send_to(std::string("str"), to));
  EXPECT_EQ(received(rx), "str");
}

// ---------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------

// std::vector<Packet>(n) makes empty packets: every view of their bytes is
// empty, and none reaches the library.
TEST(CppPackets, EmptyPacketsHaveNoBytes) {
  std::vector<Packet> pkts(4);
  for (Packet &p : pkts) {
    EXPECT_TRUE(p.payload().empty());
    EXPECT_EQ(p.payload().data(), nullptr);
    EXPECT_TRUE(p.contents().empty());
    EXPECT_TRUE(p.text().empty());
    const Packet &view = p;
    EXPECT_TRUE(view.payload().empty());
    EXPECT_TRUE(view.contents().empty());
  }
  auto fresh = Packet::allocate();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->payload().size(), vesk::payload_capacity);
  EXPECT_TRUE(fresh->contents().empty()) << "allocated, never received";
}

// Through a const Packet the bytes are read-only; text() reads them as a
// string_view, zero bytes included.
TEST(CppPackets, ConstPacketHandsOutReadOnlyBytesAndText) {
  static_assert(
      std::is_same_v<decltype(std::declval<const Packet &>().payload()),
                     std::span<const std::byte>>);
  static_assert(
      std::is_same_v<decltype(std::declval<const Packet &>().contents()),
                     std::span<const std::byte>>);
  static_assert(std::is_same_v<decltype(std::declval<Packet &>().contents()),
                               std::span<std::byte>>);
  static_assert(std::is_same_v<decltype(std::declval<const Packet &>().text()),
                               std::string_view>);
  Endpoint tx = openEndpoint();
  Endpoint rx = openEndpoint();
  ASSERT_TRUE(tx.send_to(std::string_view("te\0xt", 5), loopbackAddressOf(rx)));
  auto got = rx.receive(1s);
  ASSERT_TRUE(got) << got.error().message();
  const Packet &packet = got->packet;
  EXPECT_EQ(packet.text(), std::string_view("te\0xt", 5));
  EXPECT_EQ(static_cast<const void *>(packet.text().data()),
            static_cast<const void *>(packet.contents().data()));
}

// ---------------------------------------------------------------------------
// Replies
// ---------------------------------------------------------------------------

TEST(CppReply, RefusesWhatCannotBeAnswered) {
  Endpoint tx = openEndpoint();
  Endpoint rx = openEndpoint();
  ASSERT_TRUE(tx.send_to("ask"sv, loopbackAddressOf(rx)));
  auto got = rx.receive(1s);
  ASSERT_TRUE(got) << got.error().message();
  auto allocated = Packet::allocate();
  ASSERT_TRUE(allocated);
  struct Row {
    const char *what;
    Result<void> replied;
    std::errc expected;
  };
  const Row rows[] = {
      {"empty packet", Packet().reply(1), std::errc::invalid_argument},
      {"length beyond the payload area",
       got->packet.reply(vesk::payload_capacity + 1), std::errc::message_size},
      {"packet never received, no sender", allocated->reply(1),
       std::errc::destination_address_required},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.replied.error(), row.expected);
    EXPECT_EQ(row.replied.error().category(), std::system_category());
  }
  EXPECT_FALSE(tx.receive(50ms)) << "a refused reply sent something";

  // A reply that can go is success, and arrives.
  ASSERT_TRUE(got->packet.reply(vesk::payload_capacity > 0 ? 3 : 0));
  auto answer = tx.receive(1s);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->packet.text(), "ask");
}

// ---------------------------------------------------------------------------
// Errors: one category for every errno value
// ---------------------------------------------------------------------------

// Whether the header or the library noticed, an errno value is of
// std::system_category(): codes compare equal with each other, not only
// with std::errc conditions.
TEST(CppErrorCategory, HeaderAndLibraryErrorsShareTheSystemCategory) {
  Endpoint ep = openEndpoint();
  const Address to = loopbackAddressOf(ep);
  auto packet = Packet::allocate();
  ASSERT_TRUE(packet);
  std::vector<Packet> empties(4);
  const std::error_code einval(EINVAL, std::system_category());
  const std::error_code emsgsize(EMSGSIZE, std::system_category());
  struct Row {
    const char *what;
    std::error_code got;
    std::error_code expected;
  };
  const Row rows[] = {
      {"empty span to receive_batch",
       ep.receive_batch(std::span<Packet>(), 0ms).error(), einval},
      {"four empty packets to receive_batch",
       ep.receive_batch(empties, 0ms).error(), einval},
      {"empty packet to send", ep.send(Packet(), 1).error(), einval},
      {"send_batch of 1473 bytes",
       ep.send_batch(std::span<const Packet>(&*packet, 1), 1473).error(),
       emsgsize},
      {"send of a packet, 1473 bytes", ep.send_to(*packet, 1473, to).error(),
       emsgsize},
      {"negative time-out", ep.receive(-1ms).error(), einval},
      {"open on port 70000", Endpoint::open(70000).error(), einval},
      {"reply of an empty packet", Packet().reply(1).error(), einval},
      {"sockaddr of another family",
       Address::from_sockaddr_in(sockaddr_in{}).error(),
       std::error_code(EAFNOSUPPORT, std::system_category())},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.got, row.expected)
        << row.got.category().name() << " " << row.got.value();
  }
  // The library's own errors keep their categories.
  EXPECT_EQ(Address::parse("1.2.3").error().category(),
            vesk::address_category());
  EXPECT_EQ(std::error_code(vesk::errc::descriptor_table_full).category(),
            vesk::library_category());
}

// ---------------------------------------------------------------------------
// Ports
// ---------------------------------------------------------------------------

// A port from a variable of any integer type is checked, not narrowed: the
// C call would bind 70000 as 4464.
TEST(CppPorts, OutOfRangePortsAreRefusedNotNarrowed) {
  const int big = 70000;
  const long negative = -1;
  const unsigned long long huge = 1ull << 32;
  EXPECT_EQ(Endpoint::open(big).error(), std::errc::invalid_argument);
  EXPECT_EQ(Endpoint::open(negative).error(), std::errc::invalid_argument);
  EXPECT_EQ(Endpoint::open(huge).error(), std::errc::invalid_argument);
  EXPECT_EQ(Endpoint::open_shared(big).error(), std::errc::invalid_argument);
  EXPECT_EQ(Endpoint::open_shared(65536).error(), std::errc::invalid_argument);
  auto zero = Endpoint::open(0L);
  ASSERT_TRUE(zero) << zero.error().message();
  const std::uint16_t chosen = zero->local_port().value_or(0);
  ASSERT_NE(chosen, 0);
  (void)zero->close();
  // The highest port and one of a narrow type are taken as they are.
  auto again = Endpoint::open(static_cast<std::uint16_t>(chosen));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->local_port().value_or(0), chosen);
}

// ---------------------------------------------------------------------------
// Result as std::expected
// ---------------------------------------------------------------------------

Result<int> parsePositive(int n) {
  if (n < 0)
    return std::errc::invalid_argument;
  if (n == 0)
    return vesk::unexpected(std::errc::result_out_of_range);
  return n;
}

TEST(CppResultAsExpected, ReturnsTheWaysExpectedTakes) {
  EXPECT_EQ(*parsePositive(3), 3);
  EXPECT_EQ(parsePositive(-1).error(),
            std::error_code(EINVAL, std::system_category()));
  EXPECT_EQ(parsePositive(0).error(), std::errc::result_out_of_range);
  Result<void> done = vesk::unexpected(vesk::errc::descriptor_table_full);
  EXPECT_EQ(done.error(), vesk::errc::descriptor_table_full);
  Result<void> refused = std::errc::permission_denied;
  EXPECT_EQ(refused.error().category(), std::system_category());
}

TEST(CppResultAsExpected, ComparesWithValuesAndUnexpected) {
  EXPECT_TRUE(parsePositive(3) == 3);
  EXPECT_TRUE(3 == parsePositive(3));
  EXPECT_FALSE(parsePositive(3) == 4);
  EXPECT_FALSE(parsePositive(-1) == 0) << "an error equals no value";
  EXPECT_TRUE(parsePositive(-1) ==
              vesk::unexpected(std::errc::invalid_argument));
  EXPECT_FALSE(parsePositive(3) ==
               vesk::unexpected(std::errc::invalid_argument));
  EXPECT_TRUE(Ipv4::parse("10.0.0.1") == Ipv4(10, 0, 0, 1));
}

TEST(CppResultAsExpected, TransformErrorAndErrorOr) {
  const auto toTimedOut = [](std::error_code) { return std::errc::timed_out; };
  EXPECT_EQ(parsePositive(-1).transform_error(toTimedOut).error(),
            std::errc::timed_out);
  EXPECT_EQ(parsePositive(5).transform_error(toTimedOut).value_or(0), 5);
  Result<void> ok;
  EXPECT_TRUE(ok.transform_error(toTimedOut));
  Result<void> bad = std::errc::io_error;
  EXPECT_EQ(bad.transform_error(toTimedOut).error(), std::errc::timed_out);

  EXPECT_EQ(parsePositive(5).error_or(std::errc::io_error),
            std::errc::io_error);
  EXPECT_EQ(parsePositive(-1).error_or(std::errc::io_error),
            std::errc::invalid_argument);
  EXPECT_FALSE(ok.error_or(std::error_code{}));
  EXPECT_EQ(bad.error_or(std::error_code{}), std::errc::io_error);
}

// A Result<T> from an empty error code would hold neither a value nor an
// error. Debug builds stop there; others keep an error that says so.
TEST(CppResultAsExpected, EmptyErrorCodeIsNeverSilent) {
#ifndef NDEBUG
  EXPECT_DEATH(
      {
        Result<int> r = std::error_code{};
        (void)r;
      },
      "made from an empty std::error_code");
#else
  Result<int> r = std::error_code{};
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error(), vesk::errc::empty_error_code);
  EXPECT_NE(r.error().message().find("empty std::error_code"),
            std::string::npos);
#endif
  // For Result<void> an empty code is success, as a call reports it.
  Result<void> v = std::error_code{};
  EXPECT_TRUE(v);
}

// ---------------------------------------------------------------------------
// The default destination without the library-wide lock
// ---------------------------------------------------------------------------

class CppDefaultDestination : public ::testing::Test {
protected:
  void SetUp() override { vt::reset(); }
  void TearDown() override { vt::reset(); }

  // The last send the library made, if the interposer sees sends.
  static std::optional<vt::SendRecord> lastSend() {
    auto log = vt::sendLog();
    if (log.empty())
      return std::nullopt;
    return log.back();
  }
};

// After the face's connect, send() goes as send_to() does: an addressed
// sendto (veskSendTo, which takes no lock), not veskSend's send under the
// lock that every endpoint shares. The association still filters what is
// received.
TEST_F(CppDefaultDestination, SendAfterConnectIsAddressedAndKeepsTheFilter) {
  if (!vt::available(vt::Call::sendto))
    GTEST_SKIP() << "this build does not interpose the send calls";
  Endpoint tx = openEndpoint();
  Endpoint rx = openEndpoint();
  Endpoint stranger = openEndpoint();
  const Address to = loopbackAddressOf(rx);
  ASSERT_FALSE(tx.connect(to));
  ASSERT_EQ(tx.send("bytes"sv).value_or(0), 5u);
  auto sent = lastSend();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->addressed) << "sent through the locked veskSend";
  EXPECT_EQ(sent->addr, to.ip().network_order());
  EXPECT_EQ(sent->port, to.port());
  EXPECT_EQ(received(rx), "bytes");

  auto packet = Packet::allocate();
  ASSERT_TRUE(packet);
  std::memcpy(packet->payload().data(), "pkt", 3);
  ASSERT_EQ(tx.send(*packet, 3).value_or(0), 3u);
  sent = lastSend();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->addressed) << "a packet sent through veskSendPkt";
  EXPECT_EQ(received(rx), "pkt");

  ASSERT_TRUE(stranger.send_to("not yours"sv, loopbackAddressOf(tx)));
  ASSERT_TRUE(rx.send_to("answer"sv, loopbackAddressOf(tx)));
  EXPECT_EQ(received(tx), "answer") << "the association no longer filters";

  // A second connect moves the destination.
  ASSERT_FALSE(tx.connect(loopbackAddressOf(stranger)));
  ASSERT_TRUE(tx.send("moved"sv));
  EXPECT_EQ(received(stranger), "moved");
}

// A descriptor connected through the C call, adopted or not yet connected
// by the face, and one whose face connect failed, send as veskSend does.
TEST_F(CppDefaultDestination, WithoutTheFacesConnectSendIsVeskSend) {
  if (!vt::available(vt::Call::connect))
    GTEST_SKIP() << "this build does not interpose the socket calls";
  Endpoint rx = openEndpoint();
  const Address to = loopbackAddressOf(rx);
  const int sd = veskSocket(0);
  ASSERT_GE(sd, 0);
  ASSERT_EQ(veskConnect(sd, to.ip().network_order(), to.port()), 0);
  Endpoint adopted = Endpoint::adopt(sd);
  ASSERT_TRUE(adopted.send("adopted"sv));
  EXPECT_EQ(received(rx), "adopted");
  auto sent = lastSend();
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->addressed);

  Endpoint never = openEndpoint();
  EXPECT_EQ(never.send("x"sv).error(), std::errc::destination_address_required);

  Endpoint failed = openEndpoint();
  ASSERT_FALSE(failed.connect(to));
  vt::failNext(vt::Call::connect, ENETUNREACH);
  EXPECT_EQ(failed.connect(Address(Ipv4(198, 18, 0, 9), 9)),
            std::errc::network_unreachable);
  // The system kept the first association; veskSend sends to it.
  ASSERT_TRUE(failed.send("kept"sv));
  EXPECT_EQ(received(rx), "kept");
  sent = lastSend();
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->addressed);
}

// Moving an Endpoint moves what its connect set; a released descriptor
// keeps the library's destination, which veskSend uses.
TEST_F(CppDefaultDestination, MovesCarryTheDestination) {
  Endpoint rx = openEndpoint();
  Endpoint tx = openEndpoint();
  ASSERT_FALSE(tx.connect(loopbackAddressOf(rx)));
  Endpoint moved = std::move(tx);
  ASSERT_TRUE(moved.send("moved"sv));
  EXPECT_EQ(received(rx), "moved");
  Endpoint assigned;
  assigned = std::move(moved);
  ASSERT_TRUE(assigned.send("assigned"sv));
  EXPECT_EQ(received(rx), "assigned");
  const int sd = assigned.release();
  EXPECT_EQ(veskSend(sd, "c", 1), 1);
  EXPECT_EQ(received(rx), "c");
  EXPECT_EQ(veskClose(sd), 0);
}

// ---------------------------------------------------------------------------
// Waiting on several endpoints
// ---------------------------------------------------------------------------

TEST(CppWait, SaysWhichEndpointsHaveSomethingAndTimesOutEmpty) {
  std::vector<Endpoint> eps;
  for (int i = 0; i < 3; ++i)
    eps.push_back(openEndpoint());
  Endpoint tx = openEndpoint();

  const auto before = std::chrono::steady_clock::now();
  auto none = vesk::wait(eps, 50ms);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);

  ASSERT_TRUE(tx.send_to("one"sv, loopbackAddressOf(eps[1])));
  ASSERT_TRUE(tx.send_to("two"sv, loopbackAddressOf(eps[2])));
  // Both datagrams are on their way; wait until both are seen.
  std::vector<std::size_t> seen;
  for (int i = 0; i < 100 && seen.size() < 2; ++i) {
    auto ready = vesk::wait({&eps[0], &eps[1], &eps[2]}, 1s);
    ASSERT_TRUE(ready) << ready.error().message();
    seen = *ready;
  }
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(received(eps[1]), "one");
  auto rest = vesk::wait_until(eps, std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, (std::vector<std::size_t>{2}));
  // A deadline already passed looks without waiting.
  auto passed = vesk::wait_until({&eps[0]}, std::chrono::steady_clock::now());
  ASSERT_TRUE(passed);
  EXPECT_TRUE(passed->empty());
}

// Datagrams kept from a coalesced read do not make the descriptor readable;
// wait counts them, so a loop that waits before receiving never sits on
// them while the socket is empty.
TEST(CppWait, KeptDatagramsCountAsReady) {
  Endpoint rx = openEndpoint();
  Endpoint other = openEndpoint();
  if (auto on = rx.set_coalescing(true); !on)
    GTEST_SKIP() << "no coalescing here: " << on.error().message();
  Endpoint tx = openEndpoint();
  ASSERT_FALSE(tx.connect(loopbackAddressOf(rx)));
  std::vector<Packet> out;
  for (int i = 0; i < 8; ++i) {
    auto p = Packet::allocate();
    ASSERT_TRUE(p);
    std::memset(p->payload().data(), 'k', 100);
    out.push_back(std::move(*p));
  }
  ASSERT_EQ(tx.send_batch(out, 100).value_or(0), 8u);
  std::vector<Packet> in(2);
  for (Packet &p : in)
    p = *Packet::allocate();
  ASSERT_EQ(rx.receive_batch(in, 1s).value_or(0), 2u);
  const std::size_t kept = rx.pending().value_or(0);
  if (kept == 0)
    GTEST_SKIP() << "the eight datagrams did not arrive as one coalesced read";

  std::size_t taken = 0;
  for (int round = 0; round < 8 && rx.pending().value_or(0) > 0; ++round) {
    const auto before = std::chrono::steady_clock::now();
    auto ready = vesk::wait({&other, &rx}, 5s);
    ASSERT_TRUE(ready) << ready.error().message();
    EXPECT_EQ(*ready, (std::vector<std::size_t>{1}));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s)
        << "waited although the library kept datagrams";
    auto got = rx.try_receive();
    ASSERT_TRUE(got) << got.error().message();
    ++taken;
  }
  EXPECT_EQ(taken, kept);
  auto quiet = vesk::wait({&other, &rx}, 0ms);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->empty()) << "ready with nothing kept or queued";
}

TEST(CppWait, RefusesWhatCannotBeWaitedOn) {
  Endpoint open = openEndpoint();
  Endpoint closed;
  std::vector<Endpoint> none;
  EXPECT_EQ(vesk::wait(none, 0ms).error(), std::errc::invalid_argument);
  EXPECT_EQ(vesk::wait({&open}, -1ms).error(), std::errc::invalid_argument);
  EXPECT_EQ(vesk::wait({&open, &closed}, 0ms).error(),
            std::errc::bad_file_descriptor);
  EXPECT_EQ(vesk::wait({&open, nullptr}, 0ms).error(),
            std::errc::bad_file_descriptor);
  const Endpoint *const list[] = {&open};
  auto fine = vesk::wait(std::span<const Endpoint *const>(list), 0ms);
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_TRUE(fine->empty());
}

} // namespace
