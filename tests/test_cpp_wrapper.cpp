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
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace std::chrono_literals;
using vesk::Address;
using vesk::address_errc;
using vesk::Endpoint;
using vesk::Ipv4;
using vesk::Packet;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::span<const std::byte> bytesOf(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

std::string textOf(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char *>(bytes.data()),
                     bytes.size());
}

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
  if (countsBlocks()) {
    EXPECT_EQ(vt::libraryLiveBlocks(), n) << why;
  }
}

class CppWrapper : public ::testing::Test {
protected:
  void SetUp() override { vt::reset(); }
  void TearDown() override {
    if (countsBlocks()) {
      expectLiveBlocks(0, "a packet reference was kept");
    }
    vt::reset();
  }
};

// ---------------------------------------------------------------------------
// Descriptor ownership
// ---------------------------------------------------------------------------

TEST_F(CppWrapper, EndpointClosesItsDescriptorWhenDestroyed) {
  const int before = vt::openDescriptorCount();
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
  std::optional<Endpoint> source(openEndpoint());
  const int sd = source->descriptor();
  {
    Endpoint target(std::move(*source));
    EXPECT_FALSE(source->is_open());
    EXPECT_EQ(target.descriptor(), sd);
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
    sd = ep.release();
    EXPECT_FALSE(ep.is_open());
  }
  ASSERT_TRUE(isOpen(sd));
  EXPECT_EQ(veskClose(sd), 0);
}

TEST_F(CppWrapper, CloseReportsOnceAndLeavesNothingToClose) {
  Endpoint ep = openEndpoint();
  const int sd = ep.descriptor();
  EXPECT_FALSE(ep.close());
  EXPECT_FALSE(isOpen(sd));
  EXPECT_FALSE(ep.is_open());
  EXPECT_FALSE(ep.close()) << "a second close must not reach the system";
  if (vt::available(vt::Call::close)) {
    EXPECT_EQ(vt::calls(vt::Call::close), 1);
  }
}

// ---------------------------------------------------------------------------
// Packet references
// ---------------------------------------------------------------------------

TEST_F(CppWrapper, CopyTakesAReferenceOfItsOwn) {
  std::optional<Packet> original(packetWith("shared"));
  Packet copy = *original;
  EXPECT_EQ(copy.get(), original->get());
  original.reset();
  expectLiveBlocks(1, "destroying the original released the copy's packet");
  ASSERT_FALSE(HasFailure()) << "the payload below would be freed memory";
  EXPECT_EQ(textOf(copy.payload().first(6)), "shared");
}

TEST_F(CppWrapper, MoveTransfersTheReference) {
  std::optional<Packet> source(packetWith("moved"));
  const VeskPkt handle = source->get();
  Packet target(std::move(*source));
  EXPECT_FALSE(*source);
  EXPECT_EQ(target.get(), handle);
  source.reset();
  expectLiveBlocks(1);
  target = Packet{};
  expectLiveBlocks(0);
}

TEST_F(CppWrapper, AssignmentGivesBackThePacketItReplaces) {
  Packet a = packetWith("a");
  Packet b = packetWith("b");
  expectLiveBlocks(2);
  a = b;
  expectLiveBlocks(1);
  EXPECT_EQ(a.get(), b.get());
  Packet c = packetWith("c");
  a = std::move(c);
  expectLiveBlocks(2, "the first b packet is now held by b alone");
  b = Packet{};
  expectLiveBlocks(1);
}

TEST_F(CppWrapper, ReleasedHandleIsTheCallersToGiveBack) {
  VeskPkt handle;
  {
    Packet p = packetWith("x");
    handle = p.release();
    EXPECT_FALSE(p);
  }
  expectLiveBlocks(1);
  Packet again = Packet::adopt(handle);
}

TEST_F(CppWrapper, PacketSendsConsumeExactlyTheReferencePassed) {
  Endpoint tx = openEndpoint();
  Endpoint rx = openEndpoint();
  const Address to = loopbackAddressOf(rx);
  ASSERT_FALSE(tx.connect(to));

  Packet p = packetWith("keep");
  EXPECT_EQ(tx.send_to(p, 4, to).value_or(0), 4u);
  expectLiveBlocks(1, "a copy was sent; p must survive");
  EXPECT_EQ(tx.send(p, 4).value_or(0), 4u);
  expectLiveBlocks(1);
  EXPECT_EQ(tx.send(std::move(p), 4).value_or(0), 4u);
  expectLiveBlocks(0);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(rx.receive(1s)) << "datagram " << i;
}

TEST_F(CppWrapper, RefusedPacketSendsStillGiveTheReferenceBack) {
  Endpoint ep = openEndpoint();
  const Address to = loopbackAddressOf(ep);
  ASSERT_FALSE(ep.connect(to));
  struct Case {
    std::size_t len;
    std::errc expected;
  };
  for (auto [len, expected] :
       {Case{vesk::payload_capacity + 1, std::errc::message_size},
        Case{std::size_t{INT_MAX} + 1, std::errc::message_size},
        Case{~std::size_t{0}, std::errc::message_size}}) {
    SCOPED_TRACE(len);
    auto viaDefault = ep.send(packetWith("x"), len);
    EXPECT_EQ(viaDefault.error(), expected);
    auto viaAddress = ep.send_to(packetWith("x"), len, to);
    EXPECT_EQ(viaAddress.error(), expected);
    expectLiveBlocks(0);
  }
  EXPECT_FALSE(ep.receive(0ms)) << "a refused packet went out";
}

TEST_F(CppWrapper, EmptyPacketIsRefusedWithoutReachingTheLibrary) {
  Endpoint ep = openEndpoint();
  const Address to = loopbackAddressOf(ep);
  ASSERT_FALSE(ep.connect(to));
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
  EXPECT_FALSE(p.size());
  EXPECT_FALSE(p.truncated());
  EXPECT_TRUE(p.contents().empty());
}

TEST_F(CppWrapper, EmptyPacketAnswersWithoutTouchingTheLibrary) {
  const Packet empty;
  EXPECT_FALSE(empty);
  EXPECT_FALSE(empty.size());
  EXPECT_FALSE(empty.truncated());
  EXPECT_TRUE(empty.contents().empty());
  empty.reply(4);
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
  for (auto [sent, held, truncated] :
       {Case{0, 0, false}, Case{17, 17, false}, Case{1472, 1472, false},
        Case{1473, 1472, true}, Case{2000, 1472, true}}) {
    SCOPED_TRACE(sent);
    std::vector<std::byte> bytes(sent, std::byte{0x5a});
    ASSERT_EQ(tx.send(bytes).value_or(0), sent);
    auto got = rx.receive(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->packet.size(), std::optional<std::size_t>(sent));
    EXPECT_EQ(got->packet.truncated(), truncated);
    EXPECT_EQ(got->packet.contents().size(), held);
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
    EXPECT_EQ(parsed.error(), std::errc::invalid_argument);
    EXPECT_EQ(parsed.error().category().name(), std::string("vesk address"));
    EXPECT_FALSE(parsed.error().message().empty());
  }
}

TEST(CppAddress, EveryReasonHasItsOwnMessage) {
  std::vector<std::string> seen;
  for (int e = static_cast<int>(address_errc::empty);
       e <= static_cast<int>(address_errc::trailing_characters); ++e) {
    std::string message =
        make_error_code(static_cast<address_errc>(e)).message();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), message), 0) << message;
    seen.push_back(message);
  }
}

TEST(CppAddress, BareAddressRejectsAPortOrGarbage) {
  EXPECT_EQ(Ipv4::parse("1.2.3.4:5").error(),
            address_errc::trailing_characters);
  EXPECT_EQ(Ipv4::parse("1.2.3.4 ").error(), address_errc::trailing_characters);
  EXPECT_EQ(Ipv4::parse("1.2.3").error(), address_errc::wrong_octet_count);
  EXPECT_EQ(Ipv4::parse("").error(), address_errc::empty);
  EXPECT_EQ(Ipv4(239, 1, 2, 3).to_string(), "239.1.2.3");
}

// ---------------------------------------------------------------------------
// Error mapping
// ---------------------------------------------------------------------------

TEST(CppErrors, NegatedResultsBecomeSystemErrorCodes) {
  struct Case {
    int result;
    int expected; // 0: no error
  };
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
  EXPECT_EQ(Endpoint::open(here.port()).error(), std::errc::address_in_use);

  if (vt::available(vt::Call::bind)) {
    vt::failNext(vt::Call::bind, EACCES);
    EXPECT_EQ(Endpoint::open().error(), std::errc::permission_denied);
    // veskSocket's bare -1 is the descriptor-table refusal (a system call
    // that fails with errno 0 gives the same result and reads the same).
    vt::failNext(vt::Call::socket, 0);
    EXPECT_EQ(Endpoint::open().error(), std::errc::too_many_files_open);
  }

  ASSERT_FALSE(taken.connect(here));
  if (vt::available(vt::Call::send)) {
    vt::failNext(vt::Call::send, ENOBUFS);
    EXPECT_EQ(taken.send(bytesOf("x")).error(), std::errc::no_buffer_space);
  }

  Endpoint none;
  EXPECT_EQ(none.connect(here), std::errc::bad_file_descriptor);
  EXPECT_EQ(none.send(bytesOf("x")).error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(none.join(Ipv4(239, 255, 42, 1)), std::errc::bad_file_descriptor);
  EXPECT_FALSE(none.receive(0ms));
  EXPECT_FALSE(none.local_port());
}

// A full descriptor table is told as such, not as a missing permission.
TEST_F(CppWrapper, OpenWithAFullTableIsTooManyFilesOpen) {
  const int before = vt::openDescriptorCount();
  std::vector<int> held;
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
  for (int fd : held)
    ::close(fd);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error(), std::errc::too_many_files_open) << ep.error().message();
  EXPECT_EQ(err, "INTERNAL ERROR sd > OPEN_MAX\n");
  EXPECT_EQ(vt::openDescriptorCount(), before);
}

// 127.0.0.1:port of a socket of the test's own that accepts no datagram from
// anyone else (it is associated with itself), so that the system answers
// with a port unreachable.
class RefusingPort {
public:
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
  auto timedOut = quiet.receive(0ms);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error(), std::errc::timed_out);
  EXPECT_EQ(quiet.receive(20ms).error(), std::errc::timed_out);
  EXPECT_EQ(quiet.receive(-5ms).error(), std::errc::invalid_argument);
  EXPECT_EQ(Endpoint{}.receive(0ms).error(), std::errc::bad_file_descriptor);

  RefusingPort closed;
  ASSERT_NE(closed.port(), 0);
  Endpoint refused = openEndpoint();
  ASSERT_FALSE(refused.connect(Address(Ipv4::loopback(), closed.port())));
  ASSERT_TRUE(refused.send(bytesOf("anyone?")));
  auto answer = refused.receive(1s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), std::errc::connection_refused)
      << answer.error().message();
}

TEST_F(CppWrapper, ReceivedResultTestsTrueAndHoldsThePacket) {
  Endpoint ep = openEndpoint();
  ASSERT_FALSE(ep.connect(loopbackAddressOf(ep)));
  ASSERT_TRUE(ep.send(bytesOf("self")));
  if (auto r = ep.receive(1s)) {
    EXPECT_EQ(textOf(r->packet.contents()), "self");
    EXPECT_EQ(r->sender, loopbackAddressOf(ep));
  } else {
    ADD_FAILURE() << r.error().message();
  }
}

TEST_F(CppWrapper, CloseOfADescriptorAlreadyGoneReportsIt) {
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
  EXPECT_EQ(ep.join(group), std::errc::address_in_use);
  EXPECT_FALSE(ep.leave(group));
  EXPECT_EQ(ep.leave(group), std::errc::address_not_available);
  EXPECT_EQ(ep.join(Ipv4(10, 0, 0, 1)), std::errc::invalid_argument);
  EXPECT_FALSE(ep.multicast_out(Ipv4::loopback()));
  EXPECT_EQ(ep.multicast_out(Ipv4(192, 0, 2, 1)),
            std::errc::address_not_available);
  vesk::set_group_interface(Ipv4::any());
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

TEST_F(CppWrapper, TimeoutsBeyondIntWaitAsLongAsPossibleInsteadOfWrapping) {
  Endpoint ep = openEndpoint();
  ASSERT_FALSE(ep.connect(loopbackAddressOf(ep)));
  ASSERT_TRUE(ep.send(bytesOf("queued")));
  // Cut to 32 bits this would read as -1, which returns nothing at once.
  EXPECT_TRUE(ep.receive(std::chrono::milliseconds((1LL << 40) - 1)));
  EXPECT_FALSE(ep.receive(0ms));
  EXPECT_FALSE(ep.receive(-5ms));
}

TEST_F(CppWrapper, ExchangeOnLoopback) {
  Endpoint server = openEndpoint();
  Endpoint client = openEndpoint();
  const Address serverAddress = loopbackAddressOf(server);
  const Address clientAddress = loopbackAddressOf(client);
  auto parsed = Address::parse(serverAddress.to_string());
  ASSERT_TRUE(parsed);
  ASSERT_FALSE(client.connect(*parsed));

  ASSERT_EQ(client.send(bytesOf("ping")).value_or(0), 4u);
  auto request = server.receive(1s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->sender, clientAddress);
  EXPECT_EQ(textOf(request->packet.contents()), "ping");

  std::memcpy(request->packet.payload().data(), "pong!", 5);
  request->packet.reply(5);
  auto answer = client.receive(1s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->sender, serverAddress);
  EXPECT_EQ(textOf(answer->packet.contents()), "pong!");

  ASSERT_EQ(server.send_to(packetWith("direct"), 6, clientAddress).value_or(0),
            6u);
  auto direct = client.receive(1s);
  ASSERT_TRUE(direct);
  EXPECT_EQ(textOf(direct->packet.contents()), "direct");
}

} // namespace

// The multicast range is 224.0.0.0/4, boundaries included.
TEST(CppIpv4, MulticastRangeBoundaries) {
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
