// SPDX-License-Identifier: MIT
// The C++ interface's own logic: who owns descriptors and references, how
// addresses are read and written, how C results become error codes. What
// the C functions do underneath is tested elsewhere.
#include "interpose.h"
#include "vesk.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using vesk::Address;
using vesk::address_errc;
using vesk::Endpoint;
using vesk::Ipv4;
using vesk::Packet;
using vesk::Received;

namespace {

// F_GETFD fails on a number that is not open. The answer is about the number alone: if another
// open has reused it, it reads as open again, so the tests probe it before opening anything else.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The length comes from the view, so zero bytes inside the text are kept and no terminator is
// added.
std::span<const std::byte> bytesOf(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

std::string textOf(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char *>(bytes.data()),
                     bytes.size());
}

// A failure here is recorded but does not stop the test. The caller then holds an endpoint that is
// not open, and its later calls report bad_file_descriptor.
Endpoint openEndpoint(std::uint16_t port = 0) {
  auto ep = vesk::Endpoint::open(port);
  EXPECT_TRUE(ep) << ep.error().message();
  return ep ? std::move(*ep) : Endpoint{};
}

Address loopbackAddressOf(const Endpoint &ep) {
  auto port = ep.local_port();
  EXPECT_TRUE(port) << port.error().message();
  return Address(Ipv4::loopback(), port.value_or(0));
}

// The text must fit the payload area, since the copy is bounded only by the text's own size. The
// packet does not remember the length: contents() stays empty, and each send is told how many
// bytes to take.
Packet packetWith(std::string_view text) {
  auto p = Packet::allocate();
  EXPECT_TRUE(p);
  if (!p)
    return {};
  std::memcpy(p->payload().data(), text.data(), text.size());
  return std::move(*p);
}

// Sanitizer builds own malloc (no block counts) and the thread sanitizer
// the descriptor calls (no faults, no call counts).
bool countsBlocks() { return vt::available(vt::Call::malloc); }

// Where blocks are not counted, the sanitizer still reports a packet used
// after its release or never released.
void expectLiveBlocks(long n, const char *why = "") {
  // One packet counts as one block however many Packet objects refer to it. The number therefore
  // tells a shared packet from a second one, and a lost reference from a kept one.
  if (countsBlocks()) {
    EXPECT_EQ(vt::libraryLiveBlocks(), n) << why;
  }
}

// TearDown runs after the test body's locals are destroyed, so a block still counted there is a
// reference that no Packet gave back. Each test in this fixture gets that check without asking for
// it.
class CppWrapper : public ::testing::Test {
protected:
  void SetUp() override { vt::reset(); }
  void TearDown() override {
    if (countsBlocks()) {
      expectLiveBlocks(0, "a packet reference was kept");
    }
    // The reset follows the block check, so that the check sees the state the test left.
    vt::reset();
  }
};

// ---------------------------------------------------------------------------
// Descriptor ownership
// ---------------------------------------------------------------------------

TEST_F(CppWrapper, EndpointClosesItsDescriptorWhenDestroyed) {
  // Counts are compared with this baseline, because the process already has descriptors of its own
  // open.
  const int before = vt::openDescriptorCount();
  // Declared outside the block so that the number can still be probed once the endpoint is gone.
  int sd = -1;
  {
    Endpoint ep = openEndpoint();
    sd = ep.descriptor();
    ASSERT_TRUE(isOpen(sd));
    EXPECT_EQ(vt::openDescriptorCount(), before + 1);
  }
  EXPECT_FALSE(isOpen(sd));
  EXPECT_EQ(vt::openDescriptorCount(), before);
}

TEST_F(CppWrapper, MovedFromEndpointClosesNothing) {
  const int before = vt::openDescriptorCount();
  // The optional lets the test destroy the source at a chosen moment, while the target is still
  // alive. A plain local would live to the end of the test and hide a wrong close.
  std::optional<Endpoint> source(openEndpoint());
  const int sd = source->descriptor();
  {
    Endpoint target(std::move(*source));
    EXPECT_FALSE(source->is_open());
    EXPECT_EQ(target.descriptor(), sd);
    // Runs the moved-from endpoint's destructor. Had the move only copied the number, this would
    // close the descriptor that target now owns.
    source.reset();
    EXPECT_TRUE(isOpen(sd)) << "the moved-from endpoint closed the descriptor";
    EXPECT_EQ(vt::openDescriptorCount(), before + 1);
  }
  EXPECT_FALSE(isOpen(sd));
  EXPECT_EQ(vt::openDescriptorCount(), before);
}

TEST_F(CppWrapper, MoveAssignmentClosesTheDescriptorItReplaces) {
  const int before = vt::openDescriptorCount();
  Endpoint kept = openEndpoint();
  Endpoint incoming = openEndpoint();
  const int replaced = kept.descriptor();
  const int moved = incoming.descriptor();
  // Two descriptors are open before this line and one after. An assignment that merely overwrote
  // the number would leave the replaced one open with no owner, and the count would stay at before
  // + 2.
  kept = std::move(incoming);
  EXPECT_FALSE(isOpen(replaced));
  EXPECT_TRUE(isOpen(moved));
  EXPECT_EQ(kept.descriptor(), moved);
  EXPECT_FALSE(incoming.is_open());
  EXPECT_EQ(vt::openDescriptorCount(), before + 1);
}

TEST_F(CppWrapper, ReleasedDescriptorOutlivesTheEndpoint) {
  int sd = -1;
  {
    Endpoint ep = openEndpoint();
    // release() hands the number to the caller and leaves the endpoint empty, so its destructor
    // has nothing to close. The test must then give the descriptor back itself through veskClose.
    sd = ep.release();
    EXPECT_FALSE(ep.is_open());
  }
  ASSERT_TRUE(isOpen(sd));
  EXPECT_EQ(veskClose(sd), 0);
}

TEST_F(CppWrapper, CloseReportsOnceAndLeavesNothingToClose) {
  Endpoint ep = openEndpoint();
  const int sd = ep.descriptor();
  // close() returns an error code, so false means it worked.
  EXPECT_FALSE(ep.close());
  EXPECT_FALSE(isOpen(sd));
  EXPECT_FALSE(ep.is_open());
  EXPECT_FALSE(ep.close()) << "a second close must not reach the system";
  // The result alone cannot show whether the second close reached the system. The call count can,
  // and it matters because by then the number could belong to someone else's descriptor.
  if (vt::available(vt::Call::close)) {
    EXPECT_EQ(vt::calls(vt::Call::close), 1);
  }
}

// ---------------------------------------------------------------------------
// Packet references
// ---------------------------------------------------------------------------

TEST_F(CppWrapper, CopyTakesAReferenceOfItsOwn) {
  // Held in an optional so that the original can be destroyed before the copy. If the copy had
  // taken no reference, the block would be freed at the reset below.
  std::optional<Packet> original(packetWith("shared"));
  Packet copy = *original;
  EXPECT_EQ(copy.get(), original->get());
  original.reset();
  expectLiveBlocks(1, "destroying the original released the copy's packet");
  ASSERT_FALSE(HasFailure()) << "the payload below would be freed memory";
  // payload() is used because contents() is empty for a packet that was never received. "shared"
  // has six bytes.
  EXPECT_EQ(textOf(copy.payload().first(6)), "shared");
}

TEST_F(CppWrapper, MoveTransfersTheReference) {
  std::optional<Packet> source(packetWith("moved"));
  // The raw handle is noted before the move, to show that the target holds the very same packet
  // and not a copy of its bytes.
  const VeskPkt handle = source->get();
  Packet target(std::move(*source));
  EXPECT_FALSE(*source);
  EXPECT_EQ(target.get(), handle);
  source.reset();
  expectLiveBlocks(1);
  // Assigning an empty packet gives back the reference held so far, so the count drops here and
  // not only at the end of the scope.
  target = Packet{};
  expectLiveBlocks(0);
}

TEST_F(CppWrapper, AssignmentGivesBackThePacketItReplaces) {
  Packet a = packetWith("a");
  Packet b = packetWith("b");
  expectLiveBlocks(2);
  // The packet with "a" loses its only reference and is freed, and both objects now share the one
  // with "b": two blocks become one.
  a = b;
  expectLiveBlocks(1);
  EXPECT_EQ(a.get(), b.get());
  Packet c = packetWith("c");
  // a lets go of its share of the "b" packet and takes over c's. Two blocks remain, one held by a
  // and one by b; c is empty and gives back nothing later.
  a = std::move(c);
  expectLiveBlocks(2, "the first b packet is now held by b alone");
  // b was the last holder of its packet, so this frees it and leaves a's alone.
  b = Packet{};
  expectLiveBlocks(1);
}

TEST_F(CppWrapper, ReleasedHandleIsTheCallersToGiveBack) {
  VeskPkt handle;
  {
    Packet p = packetWith("x");
    // After release() the packet object is empty, and its destructor must leave the block alone.
    // The count of 1 after the scope shows that.
    handle = p.release();
    EXPECT_FALSE(p);
  }
  expectLiveBlocks(1);
  // adopt() takes over the existing reference without adding one. The destructor of again gives it
  // back; with an extra reference the block would survive and TearDown would report it.
  Packet again = Packet::adopt(handle);
}

TEST_F(CppWrapper, PacketSendsConsumeExactlyTheReferencePassed) {
  Endpoint tx = openEndpoint();
  Endpoint rx = openEndpoint();
  const Address to = loopbackAddressOf(rx);
  ASSERT_FALSE(tx.connect(to));

  Packet p = packetWith("keep");
  // The packet overloads take their argument by ownership. Passing p as it is sends a copy and
  // consumes the copy's reference, so p can be sent again; std::move(p) below gives up the last
  // one and frees the block.
  EXPECT_EQ(tx.send_to(p, 4, to).value_or(0), 4u);
  expectLiveBlocks(1, "a copy was sent; p must survive");
  EXPECT_EQ(tx.send(p, 4).value_or(0), 4u);
  expectLiveBlocks(1);
  EXPECT_EQ(tx.send(std::move(p), 4).value_or(0), 4u);
  expectLiveBlocks(0);
  // All three sends must have put out a datagram. Each received packet is a temporary that is
  // given back at once, which leaves no blocks for TearDown to find.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(rx.receive(1s)) << "datagram " << i;
}

TEST_F(CppWrapper, RefusedPacketSendsStillGiveTheReferenceBack) {
  Endpoint ep = openEndpoint();
  const Address to = loopbackAddressOf(ep);
  // Connected to itself, the endpoint would receive whatever it sent. A refused packet that went
  // out after all would show up in the final receive.
  ASSERT_FALSE(ep.connect(to));
  struct Case {
    std::size_t len;
    std::errc expected;
  };
  // The lengths are one past the payload area (1473), one past INT_MAX, and the largest size_t.
  // Cut to a 32-bit int the last two would read as -2147483648 and -1, so they must be refused
  // before any narrowing.
  for (auto [len, expected] :
       {Case{vesk::payload_capacity + 1, std::errc::message_size},
        Case{std::size_t{INT_MAX} + 1, std::errc::message_size},
        Case{~std::size_t{0}, std::errc::message_size}}) {
    SCOPED_TRACE(len);
    auto viaDefault = ep.send(packetWith("x"), len);
    EXPECT_EQ(viaDefault.error(), expected);
    auto viaAddress = ep.send_to(packetWith("x"), len, to);
    EXPECT_EQ(viaAddress.error(), expected);
    // The packets were temporaries handed over to the sends, and nobody else can give them back. A
    // refusal path that returned early without doing so would leave one block for each call.
    expectLiveBlocks(0);
  }
  EXPECT_FALSE(ep.receive(0ms)) << "a refused packet went out";
}

TEST_F(CppWrapper, EmptyPacketIsRefusedWithoutReachingTheLibrary) {
  Endpoint ep = openEndpoint();
  const Address to = loopbackAddressOf(ep);
  ASSERT_FALSE(ep.connect(to));
  // Zero is a valid datagram length, so the refusal has to come from the missing packet and not
  // from the length.
  EXPECT_EQ(ep.send(Packet{}, 0).error(), std::errc::invalid_argument);
  EXPECT_EQ(ep.send_to(Packet{}, 0, to).error(), std::errc::invalid_argument);
  EXPECT_FALSE(ep.receive(0ms)) << "an empty datagram went out";
}

// ---------------------------------------------------------------------------
// Payload and length
// ---------------------------------------------------------------------------

TEST_F(CppWrapper, AllocatedPacketHasAPayloadButNoReceivedLength) {
  Packet p = packetWith("");
  EXPECT_EQ(p.payload().data(), veskBufPtr(p.get()));
  EXPECT_EQ(p.payload().size(), 1472u);
  // The length is absent, not zero. A received empty datagram reports a length of 0, and callers
  // can tell the two apart.
  EXPECT_FALSE(p.datagram_length());
  EXPECT_FALSE(p.truncated());
  EXPECT_TRUE(p.contents().empty());
}

TEST_F(CppWrapper, EmptyPacketAnswersWithoutTouchingTheLibrary) {
  // The object is const, so each query must be callable on a const packet as well as cope with the
  // null handle.
  const Packet empty;
  EXPECT_FALSE(empty);
  EXPECT_FALSE(empty.datagram_length());
  EXPECT_FALSE(empty.truncated());
  EXPECT_TRUE(empty.contents().empty());
  EXPECT_EQ(empty.reply(4).error(), std::errc::invalid_argument);
  // Copying an empty packet has no reference to take, and the copy is empty too.
  EXPECT_EQ(Packet(empty).get(), nullptr);
}

TEST_F(CppWrapper, ContentsStopAtThePayloadAreaForALongDatagram) {
  Endpoint tx = openEndpoint();
  Endpoint rx = openEndpoint();
  ASSERT_FALSE(tx.connect(loopbackAddressOf(rx)));
  struct Case {
    std::size_t sent;
    std::size_t held;
    bool truncated;
  };
  // The cases sit on both sides of the 1472-byte payload area. With 1473 bytes sent, the packet
  // holds 1472 and is marked truncated, while datagram_length() still reports 1473.
  for (auto [sent, held, truncated] :
       {Case{0, 0, false}, Case{17, 17, false}, Case{1472, 1472, false},
        Case{1473, 1472, true}, Case{2000, 1472, true}}) {
    SCOPED_TRACE(sent);
    std::vector<std::byte> bytes(sent, std::byte{0x5a});
    // Sent from a vector instead of a packet, because a packet could not carry the 1473 and 2000
    // byte cases.
    ASSERT_EQ(tx.send(bytes).value_or(0), sent);
    auto got = rx.receive(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->packet.datagram_length(), std::optional<std::size_t>(sent));
    EXPECT_EQ(got->packet.truncated(), truncated);
    EXPECT_EQ(got->packet.contents().size(), held);
    // contents() is a view of the start of the payload area and not a copy, so writing through
    // payload() changes what contents() shows.
    EXPECT_EQ(got->packet.contents().data(), got->packet.payload().data());
  }
}

// ---------------------------------------------------------------------------
// Addresses
// ---------------------------------------------------------------------------

TEST(CppAddress, ParsesWellFormedTextAndFormatsItBack) {
  struct Case {
    std::string_view text;
    std::uint32_t host_order;
    std::uint16_t port;
  };
  for (auto [text, host_order, port] :
       {Case{"0.0.0.0:0", 0, 0}, Case{"127.0.0.1:7000", 0x7F000001, 7000},
        Case{"255.255.255.255:65535", 0xFFFFFFFF, 65535},
        Case{"10.20.30.40:1", 0x0A141E28, 1},
        Case{"192.168.1.5:777", 0xC0A80105, 777}}) {
    SCOPED_TRACE(text);
    auto parsed = Address::parse(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->ip().host_order(), host_order);
    EXPECT_EQ(parsed->ip().network_order(), htonl(host_order));
    EXPECT_EQ(parsed->port(), port);
    EXPECT_EQ(parsed->to_string(), text);
    EXPECT_EQ(Ipv4::parse(text.substr(0, text.find(':')))->host_order(),
              host_order);
  }
}

TEST(CppAddress, RejectsMalformedTextWithTheReason) {
  struct Case {
    std::string_view text;
    address_errc reason;
  };
  // Some numbers are chosen to catch overflow: 4294967297 is 2^32 + 1 and would wrap to a valid 1
  // in 32 bits, and the port of twenty nines does not fit 64 bits either. A dot with no digits
  // after it is a bad octet, as in "1.2.3.:4", while "1.2.3:4" simply has too few.
  const Case cases[] = {
      {"", address_errc::empty},
      {"127.0.0.1", address_errc::missing_port},
      {"127.0.0.1:", address_errc::bad_port},
      {"127.0.0.1::5", address_errc::bad_port},
      {"127.0.0.1:+5", address_errc::bad_port},
      {"127.0.0.1:-5", address_errc::bad_port},
      {"127.0.0.1:65536", address_errc::port_out_of_range},
      {"127.0.0.1:4294967297", address_errc::port_out_of_range},
      {"127.0.0.1:99999999999999999999", address_errc::port_out_of_range},
      {"127.0.0.1:05", address_errc::leading_zero},
      {"127.0.0.1:5 ", address_errc::trailing_characters},
      {"127.0.0.1:5x", address_errc::trailing_characters},
      {"127.0.0.1:5:6", address_errc::trailing_characters},
      {"127.0.0.1x:5", address_errc::trailing_characters},
      {"127.0.0.1/8:5", address_errc::trailing_characters},
      {"256.0.0.1:5", address_errc::octet_out_of_range},
      {"1.2.3.300:5", address_errc::octet_out_of_range},
      {"1.2.3.4294967297:5", address_errc::octet_out_of_range},
      {"01.2.3.4:5", address_errc::leading_zero},
      {"1.2.3.00:5", address_errc::leading_zero},
      {"1.2.3:4", address_errc::wrong_octet_count},
      {"1.2.3.:4", address_errc::bad_octet},
      {"1.2.3.4.5:6", address_errc::wrong_octet_count},
      {"1..3.4:5", address_errc::bad_octet},
      {" 1.2.3.4:5", address_errc::bad_octet},
      {"+1.2.3.4:5", address_errc::bad_octet},
      {"-1.2.3.4:5", address_errc::bad_octet},
      {"0x7f.0.0.1:5", address_errc::bad_octet},
      {"a.b.c.d:5", address_errc::bad_octet},
      {":5", address_errc::bad_octet},
      {"localhost:5", address_errc::bad_octet},
  };
  for (const auto &[text, reason] : cases) {
    SCOPED_TRACE(text);
    auto parsed = Address::parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), reason) << parsed.error().message();
    // The same code equals both its exact reason and the portable invalid_argument condition, so a
    // caller can test for either.
    EXPECT_EQ(parsed.error(), std::errc::invalid_argument);
    // Wrapped in a std::string to compare the characters; two plain C strings would be compared by
    // pointer.
    EXPECT_EQ(parsed.error().category().name(), std::string("vesk address"));
    EXPECT_FALSE(parsed.error().message().empty());
  }
}

TEST(CppAddress, EveryReasonHasItsOwnMessage) {
  std::vector<std::string> seen;
  // The loop walks the enumerators as numbers, from empty to trailing_characters. It relies on
  // their having no gaps, and a reason added after the last one is only covered once the bound is
  // moved.
  for (int e = static_cast<int>(address_errc::empty);
       e <= static_cast<int>(address_errc::trailing_characters); ++e) {
    std::string message =
        make_error_code(static_cast<address_errc>(e)).message();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), message), 0) << message;
    seen.push_back(message);
  }
}

TEST(CppAddress, BareAddressRejectsAPortOrGarbage) {
  // An Ipv4 has no port, so the text must end after the fourth octet and the colon itself is the
  // trailing character.
  EXPECT_EQ(Ipv4::parse("1.2.3.4:5").error(),
            address_errc::trailing_characters);
  EXPECT_EQ(Ipv4::parse("1.2.3.4 ").error(), address_errc::trailing_characters);
  EXPECT_EQ(Ipv4::parse("1.2.3").error(), address_errc::wrong_octet_count);
  EXPECT_EQ(Ipv4::parse("").error(), address_errc::empty);
  EXPECT_EQ(Ipv4(239, 1, 2, 3).to_string(), "239.1.2.3");
}

// Addresses order as their numbers, octet by octet, then by port, so that
// sorted containers list them as people read them; equal ones hash alike.
TEST(CppAddress, OrderAndHashFollowTheValue) {
  const Address sorted[] = {
      Address(Ipv4(9, 255, 255, 255), 65535), Address(Ipv4(10, 0, 0, 1), 1),
      Address(Ipv4(10, 0, 0, 1), 80),         Address(Ipv4(10, 0, 0, 2), 0),
      Address(Ipv4(127, 0, 0, 1), 7),         Address(Ipv4(255, 0, 0, 0), 0)};
  for (std::size_t i = 0; i + 1 < std::size(sorted); ++i) {
    SCOPED_TRACE(sorted[i].to_string() + " < " + sorted[i + 1].to_string());
    EXPECT_LT(sorted[i], sorted[i + 1]);
    EXPECT_LE(sorted[i].ip(), sorted[i + 1].ip());
    EXPECT_EQ(sorted[i] <=> sorted[i], std::strong_ordering::equal);
  }
  std::map<Address, int> byAddress;
  std::unordered_map<Address, int> hashed;
  // The second round must find the keys of the first. If equal addresses compared or hashed apart,
  // the containers would grow past the six entries and the counts would stay at 1.
  for (int round = 0; round < 2; ++round)
    for (const Address &a : sorted) {
      ++byAddress[a];
      ++hashed[a];
    }
  ASSERT_EQ(byAddress.size(), std::size(sorted));
  EXPECT_EQ(hashed.size(), std::size(sorted));
  // A map iterates in key order, so walking it beside the sorted array checks the order and the
  // counts together.
  EXPECT_TRUE(std::equal(sorted, sorted + std::size(sorted), byAddress.begin(),
                         [](const Address &a, const auto &entry) {
                           return a == entry.first && entry.second == 2;
                         }));
  EXPECT_EQ(hashed.at(*Address::parse("10.0.0.1:80")), 2);
  EXPECT_EQ(std::hash<Address>{}(Address(Ipv4(10, 0, 0, 1), 80)),
            std::hash<Address>{}(*Address::parse("10.0.0.1:80")));
  // This pair collides if the hash merely adds or XORs the port into the number: 0x0A000001 with
  // 80 and 0x0A000050 with 1 both give 0x0A000051.
  EXPECT_NE(std::hash<Address>{}(Address(Ipv4(10, 0, 0, 1), 80)),
            std::hash<Address>{}(Address(Ipv4(10, 0, 0, 80), 1)));
  EXPECT_EQ(std::hash<Ipv4>{}(Ipv4::loopback()),
            std::hash<Ipv4>{}(*Ipv4::parse("127.0.0.1")));
}

TEST(CppAddress, ConvertsToAndFromSockaddrIn) {
  const Address a(Ipv4(192, 0, 2, 7), 4242);
  const sockaddr_in sa = a.to_sockaddr_in();
  EXPECT_EQ(sa.sin_family, AF_INET);
  EXPECT_EQ(sa.sin_port, htons(4242));
  EXPECT_EQ(sa.sin_addr.s_addr, inet_addr("192.0.2.7"));
  EXPECT_EQ(Address::from_sockaddr_in(sa).value_or(Address{}), a);

  // Built with the system's own calls and not by to_sockaddr_in(), so that a byte-order mistake
  // made the same way in both directions cannot cancel out.
  sockaddr_in fromSystem{};
  fromSystem.sin_family = AF_INET;
  fromSystem.sin_port = htons(65535);
  ASSERT_EQ(inet_pton(AF_INET, "255.1.2.3", &fromSystem.sin_addr), 1);
  EXPECT_EQ(Address::from_sockaddr_in(fromSystem)->to_string(),
            "255.1.2.3:65535");

  // The port and address bits stay valid and only the family changes, so the refusal can come from
  // nothing else.
  sockaddr_in wrongFamily = sa;
  wrongFamily.sin_family = AF_INET6;
  EXPECT_EQ(Address::from_sockaddr_in(wrongFamily).error(),
            std::errc::address_family_not_supported);
}

// ---------------------------------------------------------------------------
// Error mapping
// ---------------------------------------------------------------------------

TEST(CppErrors, NegatedResultsBecomeSystemErrorCodes) {
  struct Case {
    int result;
    int expected; // 0: no error
  };
  // Zero and positive results are successes, since sends and receives return byte counts. A
  // negative one is a negated errno value, so a bare -1 reads as error 1.
  for (auto [result, expected] :
       {Case{0, 0}, Case{5, 0}, Case{1472, 0}, Case{-EBADF, EBADF},
        Case{-EADDRINUSE, EADDRINUSE}, Case{-EMSGSIZE, EMSGSIZE},
        Case{-1, 1}}) {
    SCOPED_TRACE(result);
    std::error_code ec = vesk::error_from_result(result);
    EXPECT_EQ(ec.value(), expected);
    EXPECT_EQ(static_cast<bool>(ec), expected != 0);
    if (expected != 0) {
      EXPECT_EQ(ec.category(), std::system_category());
    }
  }
}

TEST_F(CppWrapper, FailuresOfEachCallArriveAsTheirErrorCode) {
  Endpoint taken = openEndpoint();
  const Address here = loopbackAddressOf(taken);
  // The port is still bound by taken, and a plain open does not share it.
  EXPECT_EQ(Endpoint::open(here.port()).error(), std::errc::address_in_use);

  if (vt::available(vt::Call::bind)) {
    vt::failNext(vt::Call::bind, EACCES);
    EXPECT_EQ(Endpoint::open().error(), std::errc::permission_denied);
    // veskSocket's bare -1 with errno 0 is a system call that failed
    // without a number (EPERM, as -1 reads everywhere), not a full table;
    // the process's own limit is the system's EMFILE, not the table's code.
    vt::failNext(vt::Call::socket, 0);
    EXPECT_EQ(Endpoint::open().error(), std::errc::operation_not_permitted);
    // Both a process out of descriptors and a full library table compare equal to
    // too_many_files_open. The category and the comparison with descriptor_table_full are what
    // keep them apart.
    vt::failNext(vt::Call::socket, EMFILE);
    auto limit = Endpoint::open();
    EXPECT_EQ(limit.error(), std::errc::too_many_files_open);
    EXPECT_EQ(limit.error().category(), std::system_category());
    EXPECT_NE(limit.error(), vesk::errc::descriptor_table_full);
  }

  // After the face's own connect, send() goes out as send_to() does.
  ASSERT_FALSE(taken.connect(here));
  if (vt::available(vt::Call::sendto)) {
    vt::failNext(vt::Call::sendto, ENOBUFS);
    EXPECT_EQ(taken.send(bytesOf("x")).error(), std::errc::no_buffer_space);
  }

  // A default endpoint owns no descriptor. Calls on it report that as an ordinary error, in the
  // form the call uses: a bare code from connect and join, a Result from the others.
  Endpoint none;
  EXPECT_EQ(none.connect(here), std::errc::bad_file_descriptor);
  EXPECT_EQ(none.send(bytesOf("x")).error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(none.join(Ipv4(239, 255, 42, 1)), std::errc::bad_file_descriptor);
  EXPECT_FALSE(none.receive(0ms));
  EXPECT_FALSE(none.local_port());
}

// A full descriptor table is told as such, in words that point at the
// library's table rather than the process's limit, and still compares
// equal to the portable too-many-files condition.
TEST_F(CppWrapper, OpenWithAFullTableNamesTheTable) {
  const int before = vt::openDescriptorCount();
  std::vector<int> held;
  // dup gives the lowest free number, so the loop fills every gap below VESK_MAX_SD. The first
  // number at or above it is closed again, which leaves the process able to open a socket but only
  // with a number outside the table.
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
    if (fd >= VESK_MAX_SD) {
      ::close(fd);
      break;
    }
    held.push_back(fd);
  }
  testing::internal::CaptureStderr();
  auto ep = Endpoint::open();
  std::string err = testing::internal::GetCapturedStderr();
  // The descriptors are given back before the first assertion, since an ASSERT returns from the
  // test and would leave the process with a full table.
  for (int fd : held)
    ::close(fd);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error(), vesk::errc::descriptor_table_full)
      << ep.error().category().name() << ": " << ep.error().message();
  EXPECT_EQ(ep.error(), std::errc::too_many_files_open);
  EXPECT_NE(ep.error().message().find("table of 20 descriptors"),
            std::string::npos)
      << ep.error().message();
  EXPECT_EQ(err, "INTERNAL ERROR sd > OPEN_MAX\n");
  // The socket that got a number beyond the table must have been closed again by the failed open.
  EXPECT_EQ(vt::openDescriptorCount(), before);
}

// 127.0.0.1:port of a socket of the test's own that accepts no datagram from
// anyone else (it is associated with itself), so that the system answers
// with a port unreachable.
class RefusingPort {
public:
  // Binding with port 0 lets the system choose, getsockname reads the choice back, and connecting
  // to that address makes the socket its own only peer. If one of the steps fails port_ stays 0,
  // which the user of the class has to check.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
      return;
    port_ = ntohs(sa.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  // A copy would hold the same descriptor number and close it a second time.
  RefusingPort(const RefusingPort &) = delete;
  RefusingPort &operator=(const RefusingPort &) = delete;
  std::uint16_t port() const { return port_; }

private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A receive that gets nothing tells why, so a caller can tell a silent
// peer from a refusal.
TEST_F(CppWrapper, ReceiveErrorTellsTheCause) {
  Endpoint quiet = openEndpoint();
  // receive() with a zero wait reports timed_out, like any wait that ran out. try_receive()
  // reports the same empty queue as would-block.
  auto timedOut = quiet.receive(0ms);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error(), std::errc::timed_out);
  EXPECT_EQ(quiet.receive(20ms).error(), std::errc::timed_out);
  EXPECT_EQ(quiet.receive(-5ms).error(), std::errc::invalid_argument);
  EXPECT_EQ(Endpoint{}.receive(0ms).error(), std::errc::bad_file_descriptor);

  RefusingPort closed;
  ASSERT_NE(closed.port(), 0);
  Endpoint refused = openEndpoint();
  // The connect is needed for the refusal to arrive: on an unconnected socket the system does not
  // by default hand a port unreachable to the sender.
  ASSERT_FALSE(refused.connect(Address(Ipv4::loopback(), closed.port())));
  // The send itself succeeds, because the unreachable answer comes back only afterwards. The next
  // receive is where it surfaces.
  ASSERT_TRUE(refused.send(bytesOf("anyone?")));
  auto answer = refused.receive(1s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), std::errc::connection_refused)
      << answer.error().message();
}

TEST_F(CppWrapper, ReceivedResultTestsTrueAndHoldsThePacket) {
  Endpoint ep = openEndpoint();
  // An endpoint associated with itself gets its own datagrams and filters out other senders, so
  // one socket is enough to test a receive.
  ASSERT_FALSE(ep.connect(loopbackAddressOf(ep)));
  ASSERT_TRUE(ep.send(bytesOf("self")));
  // r stays in scope in the else branch too, where its error can be read.
  if (auto r = ep.receive(1s)) {
    EXPECT_EQ(textOf(r->packet.contents()), "self");
    EXPECT_EQ(r->sender, loopbackAddressOf(ep));
  } else {
    ADD_FAILURE() << r.error().message();
  }
}

TEST_F(CppWrapper, CloseOfADescriptorAlreadyGoneReportsIt) {
  // The descriptor is closed behind the wrapper's back and its old number adopted again. Nothing
  // may be opened in between, or the number could be live and close() would succeed on it.
  Endpoint ep = openEndpoint();
  const int sd = ep.release();
  ASSERT_EQ(veskClose(sd), 0);
  Endpoint stale = Endpoint::adopt(sd);
  EXPECT_EQ(stale.close(), std::errc::bad_file_descriptor);
}

TEST_F(CppWrapper, GroupCallsPassAddressesInNetworkOrder) {
  // Membership on the loopback interface only.
  vesk::set_group_interface(Ipv4::loopback());
  Endpoint ep = openEndpoint();
  const Ipv4 group(239, 255, 42, 1);
  EXPECT_FALSE(ep.join(group));
  // The second join and the second leave fail because of what the calls before them did, so the
  // order of these four lines matters.
  EXPECT_EQ(ep.join(group), std::errc::address_in_use);
  EXPECT_FALSE(ep.leave(group));
  EXPECT_EQ(ep.leave(group), std::errc::address_not_available);
  EXPECT_EQ(ep.join(Ipv4(10, 0, 0, 1)), std::errc::invalid_argument);
  EXPECT_FALSE(ep.multicast_out(Ipv4::loopback()));
  EXPECT_EQ(ep.multicast_out(Ipv4(192, 0, 2, 1)),
            std::errc::address_not_available);
  vesk::set_group_interface(Ipv4::any());
}

// The time-to-live and loopback an endpoint's calls set are the socket's;
// refusals come back as the C call's.
TEST_F(CppWrapper, MulticastTtlAndLoopReachTheSocket) {
  // Reads the value back from the system and not from the wrapper. A failed getsockopt gives a
  // negative number, which none of the expected values can match.
  auto option = [](const Endpoint &ep, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    return ::getsockopt(ep.descriptor(), IPPROTO_IP, name, &value, &len) == 0
               ? value
               : -errno;
  };
  Endpoint ep = openEndpoint();
  EXPECT_TRUE(ep.set_multicast_ttl(7));
  EXPECT_EQ(option(ep, IP_MULTICAST_TTL), 7);
  EXPECT_TRUE(ep.set_multicast_loop(false));
  EXPECT_EQ(option(ep, IP_MULTICAST_LOOP), 0);
  EXPECT_TRUE(ep.set_multicast_loop(true));
  EXPECT_EQ(option(ep, IP_MULTICAST_LOOP), 1);
  EXPECT_EQ(ep.set_multicast_ttl(256).error(), std::errc::invalid_argument);
  EXPECT_EQ(ep.set_multicast_ttl(-1).error(), std::errc::invalid_argument);
  // The refused values must not have reached the socket: 256 cut to a byte would have set 0.
  EXPECT_EQ(option(ep, IP_MULTICAST_TTL), 7);
  Endpoint none;
  EXPECT_EQ(none.set_multicast_ttl(1).error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(none.set_multicast_loop(true).error(),
            std::errc::bad_file_descriptor);
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

TEST_F(CppWrapper, TimeoutsBeyondIntWaitAsLongAsPossibleInsteadOfWrapping) {
  Endpoint ep = openEndpoint();
  ASSERT_FALSE(ep.connect(loopbackAddressOf(ep)));
  // Queued before the receive, so the enormous time-out below returns at once and is only tested
  // for how it is converted.
  ASSERT_TRUE(ep.send(bytesOf("queued")));
  // Cut to 32 bits this would read as -1, which returns nothing at once.
  EXPECT_TRUE(ep.receive(std::chrono::milliseconds((1LL << 40) - 1)));
  // The queue is empty again, which shows that the long receive really took the datagram.
  EXPECT_FALSE(ep.receive(0ms));
  EXPECT_FALSE(ep.receive(-5ms));
}

TEST_F(CppWrapper, ExchangeOnLoopback) {
  Endpoint server = openEndpoint();
  Endpoint client = openEndpoint();
  const Address serverAddress = loopbackAddressOf(server);
  const Address clientAddress = loopbackAddressOf(client);
  // The address takes a detour through its text form, so formatting and parsing are checked by an
  // address that has to work.
  auto parsed = Address::parse(serverAddress.to_string());
  ASSERT_TRUE(parsed);
  ASSERT_FALSE(client.connect(*parsed));

  ASSERT_EQ(client.send(bytesOf("ping")).value_or(0), 4u);
  auto request = server.receive(1s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->sender, clientAddress);
  EXPECT_EQ(textOf(request->packet.contents()), "ping");

  // The answer is written over the request in the same packet. It is five bytes where four were
  // received: reply() goes by the length it is given, up to the payload area, and not by the
  // received length.
  std::memcpy(request->packet.payload().data(), "pong!", 5);
  ASSERT_TRUE(request->packet.reply(5));
  auto answer = client.receive(1s);
  ASSERT_TRUE(answer);
  // The client is connected to the server, so a reply from any other port would be filtered out.
  // It therefore has to leave through the socket that received the request.
  EXPECT_EQ(answer->sender, serverAddress);
  EXPECT_EQ(textOf(answer->packet.contents()), "pong!");

  ASSERT_EQ(server.send_to(packetWith("direct"), 6, clientAddress).value_or(0),
            6u);
  auto direct = client.receive(1s);
  ASSERT_TRUE(direct);
  EXPECT_EQ(textOf(direct->packet.contents()), "direct");
}

// ---------------------------------------------------------------------------
// Result
// ---------------------------------------------------------------------------

using vesk::Result;

// std::make_error_code puts the code in the generic category. The death test's messages read
// "generic 110" and "generic 98" for that reason.
std::error_code codeOf(std::errc e) { return std::make_error_code(e); }

// Half of an even number; odd numbers are refused.
Result<int> halfOfEven(int n) {
  if (n % 2 != 0)
    return codeOf(std::errc::invalid_argument);
  return n / 2;
}

// What the functions handed to and_then, transform and or_else did: a Result
// that holds an error must not call the first two, one that holds a value
// not the third.
struct Calls {
  int count = 0;
};

TEST(CppResult, ValuesErrorsAndTheirCompositions) {
  Calls calls;
  auto countedHalf = [&calls](int n) {
    ++calls.count;
    return halfOfEven(n);
  };
  auto countedSquare = [&calls](int n) {
    ++calls.count;
    return n * n;
  };
  // Recovers from a time-out with the value -1 and hands every other error back as it came, which
  // covers both things a fallback can do.
  auto countedFallback = [&calls](std::error_code e) -> Result<int> {
    ++calls.count;
    return e == std::errc::timed_out ? Result<int>(-1) : Result<int>(e);
  };
  // The sources are const, so a composition has to build a new Result and leave its source as it
  // was for the rows after it.
  const Result<int> eight = 8;
  const Result<int> seven = 7;
  const Result<int> late = codeOf(std::errc::timed_out);
  const Result<int> refused = codeOf(std::errc::connection_refused);
  struct Row {
    const char *what;
    // Held as a function so that the composition runs inside the loop, after the call counter is
    // cleared. Evaluated while the table is built, the calls of all rows would add up.
    std::function<Result<int>()> make;
    std::optional<int> value; // nothing: the error below
    std::error_code error;
    int calls;
  };
  // For the chained row, 8 is halved to 4 and then to 2 with two calls. With 7 the function is
  // called once and refuses, so a failure inside the function still counts as a call, unlike an
  // error that was there before.
  const Row rows[] = {
      {"value", [&] { return eight; }, 8, {}, 0},
      {"error", [&] { return late; }, {}, codeOf(std::errc::timed_out), 0},
      {"and_then on a value",
       [&] { return eight.and_then(countedHalf); },
       4,
       {},
       1},
      {"and_then whose function fails",
       [&] { return seven.and_then(countedHalf); },
       {},
       codeOf(std::errc::invalid_argument),
       1},
      {"and_then on an error",
       [&] { return late.and_then(countedHalf); },
       {},
       codeOf(std::errc::timed_out),
       0},
      {"and_then twice",
       [&] { return eight.and_then(countedHalf).and_then(countedHalf); },
       2,
       {},
       2},
      {"transform on a value",
       [&] { return seven.transform(countedSquare); },
       49,
       {},
       1},
      {"transform on an error",
       [&] { return late.transform(countedSquare); },
       {},
       codeOf(std::errc::timed_out),
       0},
      {"or_else on a value",
       [&] { return seven.or_else(countedFallback); },
       7,
       {},
       0},
      {"or_else that recovers",
       [&] { return late.or_else(countedFallback); },
       -1,
       {},
       1},
      {"or_else that passes the error on",
       [&] { return refused.or_else(countedFallback); },
       {},
       codeOf(std::errc::connection_refused),
       1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    calls.count = 0;
    Result<int> got = row.make();
    EXPECT_EQ(got.has_value(), row.value.has_value());
    EXPECT_EQ(static_cast<bool>(got), row.value.has_value());
    // For the rows with a value the expected error is an empty code, so error() can be read
    // without testing the Result first.
    EXPECT_EQ(got.error(), row.error);
    EXPECT_EQ(calls.count, row.calls);
    if (row.value) {
      EXPECT_EQ(got.value(), *row.value);
      EXPECT_EQ(*got, *row.value);
      EXPECT_EQ(got.value_or(1000), *row.value);
    } else {
      EXPECT_EQ(got.value_or(1000), 1000);
    }
  }
}

TEST(CppResult, VoidResultsAndTheirCompositions) {
  const Result<void> ok;
  const Result<void> fromEmptyCode = std::error_code{};
  const Result<void> failed = codeOf(std::errc::address_in_use);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(fromEmptyCode) << "an empty code is success";
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::address_in_use);
  ok.value(); // does not end the program

  int called = 0;
  auto next = [&called] {
    ++called;
    return Result<int>(5);
  };
  // Uses the success of ok to run next once. The failed Result on the following line must skip it,
  // which the count of 1 confirms.
  EXPECT_EQ(ok.and_then(next).value_or(0), 5);
  EXPECT_EQ(failed.and_then(next).error(), std::errc::address_in_use);
  EXPECT_EQ(called, 1);
  EXPECT_EQ(ok.transform([] { return 9; }).value_or(0), 9);
  EXPECT_TRUE(failed.or_else([](std::error_code) { return Result<void>(); }));
  EXPECT_TRUE(ok.or_else([&called](std::error_code) {
    ++called;
    return Result<void>(codeOf(std::errc::io_error));
  }));
  // Still 1, so or_else on a success did not call its function, whose error would also have
  // replaced the result.
  EXPECT_EQ(called, 1);

  // A value-less transform gives a Result<void> that keeps the error.
  int seen = 0;
  Result<void> sawIt = Result<int>(3).transform([&seen](int n) { seen = n; });
  EXPECT_TRUE(sawIt);
  EXPECT_EQ(seen, 3);
  Result<void> sawNothing =
      Result<int>(codeOf(std::errc::timed_out)).transform([&seen](int n) {
        seen = n * 2;
      });
  EXPECT_EQ(sawNothing.error(), std::errc::timed_out);
  // Still 3 from the first transform; the function would have changed it had it run on the error.
  EXPECT_EQ(seen, 3);
}

// The checked value() of a Result that holds an error ends the program with
// a message that names the error: no exception, and no made-up value (a
// default Address would print as 0.0.0.0:0).
TEST(CppResultDeathTest, ValueOfAnErrorEndsTheProgramNamingIt) {
  // EXPECT_DEATH runs each use in a child process, so the test carries on with the next row after
  // the child has ended.
  struct Row {
    const char *what;
    std::function<void()> use;
    const char *message;
  };
  const Row rows[] = {
      {"a rejected address",
       [] {
         // Printing the value makes it needed: if value() returned a default address, the child
         // would print it and live on, and the row would fail.
         std::puts(
             Address::parse("not an address").value().to_string().c_str());
       },
       R"(value\(\).*"an octet is not a decimal number" \(vesk address 2\))"},
      {"a time-out",
       [] { (void)Result<int>(codeOf(std::errc::timed_out)).value(); },
       R"(value\(\).*"Connection timed out" \(generic 110\))"},
      {"a void Result",
       [] { Result<void>(codeOf(std::errc::address_in_use)).value(); },
       R"(value\(\).*"Address already in use" \(generic 98\))"},
      {"a moved-from rvalue",
       [] {
         Packet p =
             Result<Packet>(codeOf(std::errc::not_enough_memory)).value();
       },
       R"(value\(\).*"Cannot allocate memory")"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_DEATH(row.use(), row.message);
  }
}

// * and value() of a Result that is about to go hand out a value of the
// caller's own, so a reference bound to it keeps the endpoint or the packet
// alive; a reference into the dying Result would see them closed and given
// back.
TEST_F(CppWrapper, ReferenceBoundToATemporaryResultsValueKeepsIt) {
  // value() on a temporary returns an object and not a reference, and binding it to auto&& extends
  // its life to the end of the test.
  auto &&opened = Endpoint::open().value();
  ASSERT_TRUE(opened.is_open()) << "the endpoint died with its Result";
  EXPECT_TRUE(isOpen(opened.descriptor()));
  Endpoint sender = openEndpoint();
  ASSERT_FALSE(sender.connect(loopbackAddressOf(opened)));
  ASSERT_TRUE(sender.send("kept"sv));
  const Received &got = *opened.receive(1s);
  ASSERT_TRUE(got.packet) << "the packet died with its Result";
  EXPECT_EQ(textOf(got.packet.contents()), "kept");
  // got keeps its packet until the end of the test and gives it back before TearDown counts.
  expectLiveBlocks(1, "the received packet is still held");
}

TEST_F(CppWrapper, ValueOrTakesAMoveOnlyFallbackAndMovesTheValueOut) {
  const int before = vt::openDescriptorCount();
  {
    Endpoint opened = Endpoint::open().value_or(Endpoint{});
    EXPECT_TRUE(opened.is_open());
    EXPECT_EQ(vt::openDescriptorCount(), before + 1);
    // opened still holds this port, so the open fails and the empty fallback is moved out instead.
    Endpoint taken =
        Endpoint::open(loopbackAddressOf(opened).port()).value_or(Endpoint{});
    EXPECT_FALSE(taken.is_open()) << "the port is in use: the fallback";
    Endpoint unwrapped = *Endpoint::open();
    EXPECT_TRUE(unwrapped.is_open());
    // Two and not three: opened and unwrapped own a descriptor each, while taken holds the empty
    // fallback.
    EXPECT_EQ(vt::openDescriptorCount(), before + 2);
  }
  EXPECT_EQ(vt::openDescriptorCount(), before) << "closed once each";
}

// ---------------------------------------------------------------------------
// The library's own errors
// ---------------------------------------------------------------------------

TEST(CppErrors, FullTableCodeIsTheLibrarysAndMeansTooManyFiles) {
  const std::error_code full = vesk::errc::descriptor_table_full;
  EXPECT_EQ(full.category(), vesk::library_category());
  EXPECT_STREQ(full.category().name(), "vesk");
  // Equal to the condition but not to the EMFILE code below. Portable callers can test for the
  // condition, while a comparison of codes still tells the table from the process's limit.
  EXPECT_EQ(full, std::errc::too_many_files_open);
  EXPECT_NE(full, std::error_code(EMFILE, std::system_category()))
      << "a process out of descriptors is another matter";
  EXPECT_NE(full, std::errc::operation_not_permitted);
  EXPECT_EQ(full.message(), "the library's table of 20 descriptors is full: "
                            "descriptors 0 to 19 are all in use");
  EXPECT_EQ(vesk::Result<int>(vesk::errc::descriptor_table_full).error(), full);
}

// ---------------------------------------------------------------------------
// The overloads: sends from ranges and texts, time-outs in any unit
// ---------------------------------------------------------------------------

TEST_F(CppWrapper, SendsTakeAnyContiguousRangeOfBytesAndTexts) {
  Endpoint tx = openEndpoint();
  Endpoint rx = openEndpoint();
  const Address to = loopbackAddressOf(rx);
  ASSERT_FALSE(tx.connect(to));
  const std::string text = "text";
  const char *cString = "c string";
  const std::vector<unsigned char> octets = {1, 2, 250};
  const std::array<std::byte, 2> bytes = {std::byte{0}, std::byte{7}};
  // Three characters and no terminating zero, so it goes out as a span, whose length does not
  // depend on finding one.
  char buffer[3] = {'a', 'b', 'c'};
  struct Row {
    const char *what;
    std::function<Result<std::size_t>(Endpoint &)> send;
    std::string expected;
  };
  // Expected texts with a zero byte are built with an explicit length; from a plain literal
  // std::string would stop at the zero and expect an empty datagram.
  const Row rows[] = {
      {"string_view literal",
       [](Endpoint &ep) { return ep.send("hello"sv); }, "hello"},
      {"string_view literal to an address",
       [&](Endpoint &ep) { return ep.send_to("hi"sv, to); }, "hi"},
      {"std::string_view",
       [](Endpoint &ep) { return ep.send(std::string_view("view")); }, "view"},
      {"std::string", [&](Endpoint &ep) { return ep.send_to(text, to); },
       "text"},
      {"C string", [&](Endpoint &ep) { return ep.send(cString); }, "c string"},
      {"vector of unsigned char", [&](Endpoint &ep) { return ep.send(octets); },
       "\x01\x02\xfa"},
      {"array of std::byte",
       [&](Endpoint &ep) { return ep.send_to(bytes, to); },
       std::string("\0\x07", 2)},
      {"span of char",
       [&](Endpoint &ep) { return ep.send(std::span(buffer).first(2)); }, "ab"},
      {"span of std::byte",
       [&](Endpoint &ep) { return ep.send(std::as_bytes(std::span(buffer))); },
       "abc"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    auto sent = row.send(tx);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, row.expected.size());
    auto got = rx.receive(1s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(textOf(got->packet.contents()), row.expected);
  }
}

// A time-out of any unit reaches the library rounded up to whole
// milliseconds, so a wait is never shorter than asked; a negative one stays
// refused, one beyond int waits as long as the library can. A datagram is
// queued each time, so no row waits.
TEST_F(CppWrapper, TimeOutsOfAnyUnitAreRoundedUpToMilliseconds) {
  // The test reads the time-out the library handed to select, which only the interposer can show.
  if (!vt::available(vt::Call::select))
    GTEST_SKIP() << "select is not interposed in this build";
  Endpoint ep = openEndpoint();
  ASSERT_FALSE(ep.connect(loopbackAddressOf(ep)));
  using std::chrono::duration;
  struct Row {
    const char *what;
    std::function<Result<Received>(Endpoint &)> receive;
    long ms;
  };
  // 1500us is one and a half milliseconds and becomes 2, while 2000us is exact and stays 2. A
  // million hours is 3,600,000,000,000 ms, far beyond an int, and is held at INT_MAX.
  const Row rows[] = {
      {"500us", [](Endpoint &e) { return e.receive(500us); }, 1},
      {"1ns", [](Endpoint &e) { return e.receive(1ns); }, 1},
      {"1500us", [](Endpoint &e) { return e.receive(1500us); }, 2},
      {"2000us", [](Endpoint &e) { return e.receive(2000us); }, 2},
      {"0us", [](Endpoint &e) { return e.receive(0us); }, 0},
      {"3s", [](Endpoint &e) { return e.receive(3s); }, 3000},
      {"0.0015 s as double",
       [](Endpoint &e) { return e.receive(duration<double>(0.0015)); }, 2},
      {"a million hours",
       [](Endpoint &e) { return e.receive(std::chrono::hours(1000000)); },
       INT_MAX},
      {"try_receive", [](Endpoint &e) { return e.try_receive(); }, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(ep.send("queued"sv));
    auto got = row.receive(ep);
    ASSERT_TRUE(got) << got.error().message();
    auto timeout = vt::lastSelectTimeout();
    ASSERT_TRUE(timeout);
    // Puts the seconds and microseconds back together as milliseconds: INT_MAX arrives as 2147483
    // s and 647000 us, which gives 2147483647. The next line checks that no part of a millisecond
    // was passed on.
    EXPECT_EQ(timeout->sec * 1000 + timeout->usec / 1000, row.ms);
    EXPECT_EQ(timeout->usec % 1000, 0);
  }
  // Rounded up, -500us and -1ns both become 0 ms and would pass as a look at the queue. The sign
  // has to be tested before the rounding.
  EXPECT_EQ(ep.receive(-500us).error(), std::errc::invalid_argument);
  EXPECT_EQ(ep.receive(-1ns).error(), std::errc::invalid_argument);
}

TEST_F(CppWrapper, ReceiveUntilWaitsUpToTheDeadline) {
  Endpoint ep = openEndpoint();
  ASSERT_FALSE(ep.connect(loopbackAddressOf(ep)));
  const auto start = std::chrono::steady_clock::now();
  auto late = ep.receive_until(start + 30ms);
  EXPECT_EQ(late.error(), std::errc::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now(), start + 30ms)
      << "returned before the deadline";
  // The time left is negative here but counts as zero. A passed deadline is an ordinary time-out,
  // where a negative duration given to receive() is refused.
  EXPECT_EQ(ep.receive_until(start - 1h).error(), std::errc::timed_out)
      << "a deadline passed long ago only looks at the queue";

  ASSERT_TRUE(ep.send("on time"sv));
  // A deadline on another clock is accepted too; the one above was on steady_clock.
  auto got = ep.receive_until(std::chrono::system_clock::now() + 10s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(textOf(got->packet.contents()), "on time");
  ASSERT_TRUE(ep.send("queued"sv));
  EXPECT_TRUE(ep.receive_until(start - 1h)) << "what is queued is taken";
  if (vt::available(vt::Call::select)) {
    ASSERT_TRUE(ep.send("again"sv));
    ASSERT_TRUE(ep.receive_until(std::chrono::steady_clock::now() + 1500us));
    auto timeout = vt::lastSelectTimeout();
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->sec, 0);
    // Some time passes between making the deadline and computing what is left. Up to half a
    // millisecond leaves at least 1 ms and rounds to 2000 us or stays at 1000 us; a slower run
    // gives 1000 us.
    EXPECT_TRUE(timeout->usec == 1000 || timeout->usec == 2000)
        << timeout->usec;
  }
}

TEST_F(CppWrapper, TryReceiveTellsNothingQueuedAsWouldBlock) {
  Endpoint ep = openEndpoint();
  auto nothing = ep.try_receive();
  ASSERT_FALSE(nothing);
  // Two names for one situation: callers may compare with either, and both must hold.
  EXPECT_EQ(nothing.error(), std::errc::resource_unavailable_try_again);
  EXPECT_EQ(nothing.error(), std::errc::operation_would_block);
  ASSERT_FALSE(ep.connect(loopbackAddressOf(ep)));
  ASSERT_TRUE(ep.send("ready"sv));
  auto got = ep.try_receive();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(textOf(got->packet.contents()), "ready");
  // A missing descriptor keeps its own error and is not turned into would-block, so a polling loop
  // does not spin on a closed endpoint.
  EXPECT_EQ(Endpoint{}.try_receive().error(), std::errc::bad_file_descriptor);
}

// The echo pattern replies with what the packet holds: for a cut datagram
// that is the payload area, where the datagram's length would send nothing.
TEST_F(CppWrapper, EchoOfACutDatagramRepliesWithWhatThePacketHolds) {
  Endpoint server = openEndpoint();
  Endpoint client = openEndpoint();
  ASSERT_FALSE(client.connect(loopbackAddressOf(server)));
  ASSERT_TRUE(client.send(std::vector<std::byte>(2000, std::byte{'x'})));
  auto request = server.receive(1s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->packet.datagram_length(), 2000u);
// The older name stays, deprecated, through the 1.x series.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_EQ(request->packet.size(), request->packet.datagram_length());
#pragma GCC diagnostic pop
  // contents().size() is 1472 here. Passing datagram_length(), which is 2000, would be refused as
  // longer than the payload area.
  ASSERT_TRUE(request->packet.reply(request->packet.contents().size()));
  auto answer = client.receive(1s);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->packet.datagram_length(), vesk::payload_capacity);
}

} // namespace

// The multicast range is 224.0.0.0/4, boundaries included.
TEST(CppIpv4, MulticastRangeBoundaries) {
  // The rows stand on either side of both edges: 223 and 240 in the first octet are just outside,
  // 224 and 239 just inside. In binary the range is the addresses whose first four bits are 1110.
  const struct {
    Ipv4 ip;
    bool multicast;
  } rows[] = {
      {Ipv4(223, 255, 255, 255), false}, {Ipv4(224, 0, 0, 0), true},
      {Ipv4(239, 255, 255, 255), true},  {Ipv4(240, 0, 0, 0), false},
      {Ipv4::loopback(), false},         {Ipv4(255, 255, 255, 255), false}};
  for (const auto &row : rows)
    EXPECT_EQ(row.ip.is_multicast(), row.multicast) << row.ip.to_string();
}
