// SPDX-License-Identifier: MIT
// The C++ face of the batch calls, the buffer send and what a packet tells
// about its datagram: counts and errors as Results, packets that stay the
// caller's, sender and destination as optional values.
#include "small_stack.h"
#include "vesk.hpp"
#include "vesk_test.h"

#include <cstring>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

using namespace std::chrono_literals;
using vesk::Address;
using vesk::Ipv4;
using vesk::Packet;
using vesk::Result;

namespace {

// The two ends have different loopback addresses, so a sender and a reply address that got swapped
// would not compare equal.
const Ipv4 kServerAddr(127, 0, 0, 2);
const Ipv4 kPeerAddr(127, 0, 0, 3);

// The span views the caller's characters and owns nothing, so the text must outlive the call that
// uses the bytes. The terminating zero of a literal is not part of the view.
std::span<const std::byte> bytesOf(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// The copy goes by the span's length and not by a terminator, so zero bytes are kept and empty
// contents give an empty string.
std::string textOf(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char *>(bytes.data()),
                     bytes.size());
}

// A failed allocation is recorded as a test failure and then skipped, so the vector can come back
// shorter than n. A test that relies on the count has to check size() itself.
std::vector<Packet> allocated(std::size_t n) {
  std::vector<Packet> pkts;
  for (std::size_t i = 0; i < n; ++i) {
    auto p = Packet::allocate();
    EXPECT_TRUE(p);
    if (p)
      pkts.push_back(std::move(*p));
  }
  return pkts;
}

// Nothing here checks bounds: p must hold a packet and the text must fit its payload. No length is
// recorded either, so the send or reply that follows has to be told how many bytes to take.
void fill(Packet &p, std::string_view text) {
  std::memcpy(p.payload().data(), text.data(), text.size());
}

// An endpoint and a peer of the test's own on 127.0.0.3, which sends to the
// endpoint at 127.0.0.2.
class CppBatch : public vt::LeakCheckedTest {
protected:
  // The base set-up runs before the endpoint opens, and TearDown closes the endpoint before the
  // base tear-down, so the endpoint's life lies within the base's own steps. Port 0 lets the
  // system choose a free port.
  void SetUp() override {
    LeakCheckedTest::SetUp();
    auto ep = vesk::Endpoint::open(0);
    ASSERT_TRUE(ep) << ep.error().message();
    ep_ = std::move(*ep);
    ASSERT_TRUE(peer_.ok());
  }
  void TearDown() override {
    // Assigning an empty endpoint closes the descriptor now. Left to the member's destructor, it
    // would still be open while the base tear-down runs.
    ep_ = vesk::Endpoint{};
    LeakCheckedTest::TearDown();
  }
  // Port 0 stands for an endpoint without a port, so a failed look-up shows up as a failed send or
  // comparison and does not end the program.
  std::uint16_t port() const { return ep_.local_port().value_or(0); }
  // Sends the texts in order and waits afterwards, so the receive under test finds something in
  // the queue. A failed ASSERT here leaves this helper but not the calling test, which goes on and
  // fails on its own checks.
  void queue(std::initializer_list<std::string_view> texts) {
    for (std::string_view t : texts)
      ASSERT_TRUE(
          peer_.sendTo(port(), std::string(t), kServerAddr.network_order()));
    ASSERT_TRUE(vt::waitQueued(ep_.descriptor()));
  }
  vesk::Endpoint ep_;
  // Built together with the fixture, before SetUp runs, which is why SetUp has no more to do than
  // ask whether it is ok.
  vt::Peer peer_{kPeerAddr.network_order()};
};

TEST_F(CppBatch, ReceiveBatchFillsPacketsWithSenderAndDestination) {
  std::vector<Packet> pkts = allocated(4);
  ASSERT_EQ(pkts.size(), 4u);
  queue({"one", "two!", "three"});
  auto got = ep_.receive_batch(pkts, 1000ms);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 3u);
  const Address peer(kPeerAddr, static_cast<std::uint16_t>(peer_.port()));
  const char *texts[] = {"one", "two!", "three"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(textOf(pkts[i].contents()), texts[i]);
    EXPECT_EQ(pkts[i].datagram_length(), std::strlen(texts[i]));
    EXPECT_EQ(pkts[i].sender(), peer);
    EXPECT_EQ(pkts[i].reply_address(), kServerAddr);
// The older name stays, deprecated, through the 1.x series.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(pkts[i].destination(), pkts[i].reply_address());
#pragma GCC diagnostic pop
  }
  EXPECT_FALSE(pkts[3].sender().has_value()) << "past the count";
  EXPECT_FALSE(pkts[3].reply_address().has_value());
  EXPECT_FALSE(pkts[3].datagram_length().has_value());

  fill(pkts[1], "ok");
  ASSERT_TRUE(pkts[1].reply(2));
  auto d = peer_.receive();
  ASSERT_TRUE(d.received);
  EXPECT_EQ(d.bytes, "ok");
  EXPECT_EQ(d.from, kServerAddr.network_order()) << "reply source";
}

// A batch that runs out of time is a success with a count of 0, unlike the single receive, which
// reports timed_out.
TEST_F(CppBatch, ReceiveBatchTimeOutIsZero) {
  std::vector<Packet> pkts = allocated(2);
  auto got = ep_.receive_batch(pkts, 20ms);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 0u);
}

// A packet another Packet also holds is refused, so its payload is never
// overwritten; once the copy is gone the batch goes ahead.
TEST_F(CppBatch, ReceiveBatchRefusesASharedPacket) {
  std::vector<Packet> pkts = allocated(2);
  queue({"later"});
  {
    // The shared packet is the second one while a single datagram waits, so the call must look at
    // the whole batch and not just at the packets it would fill.
    Packet copy = pkts[1];
    auto got = ep_.receive_batch(pkts, 100ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), std::errc::device_or_resource_busy);
  }
  // The refused call took nothing from the queue, so the same datagram now lands in the first
  // packet.
  auto got = ep_.receive_batch(pkts, 100ms);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(textOf(pkts[0].contents()), "later");
}

TEST_F(CppBatch, ReceiveBatchRefusals) {
  std::vector<Packet> none;
  EXPECT_EQ(ep_.receive_batch(none, 0ms).error(), std::errc::invalid_argument);
  // Default-constructed Packets hold nothing, so going one over the limit costs no packet buffers.
  std::vector<Packet> tooMany(vesk::max_batch + 1);
  EXPECT_EQ(ep_.receive_batch(tooMany, 0ms).error(),
            std::errc::invalid_argument);
  std::vector<Packet> withEmpty = allocated(1);
  // A usable packet comes first, so the check has to go past it to find the empty one.
  withEmpty.emplace_back();
  EXPECT_EQ(ep_.receive_batch(withEmpty, 0ms).error(),
            std::errc::invalid_argument);
  vesk::Endpoint closed;
  std::vector<Packet> pkts = allocated(1);
  EXPECT_EQ(closed.receive_batch(pkts, 0ms).error(),
            std::errc::bad_file_descriptor);
}

// The packets are sent and stay the caller's, to be filled and sent again.
TEST_F(CppBatch, SendBatchSendsAndKeepsThePackets) {
  std::vector<Packet> pkts = allocated(2);
  ASSERT_EQ(pkts.size(), 2u);
  fill(pkts[0], "first");
  fill(pkts[1], "second");
  // The length passed decides what goes out, not the text written: 3 bytes of "second" arrive as
  // "sec".
  const std::size_t lens[] = {5, 3};
  // send_batch takes no address, so the endpoint needs a default destination first. connect
  // returns an error code, hence false means success.
  ASSERT_FALSE(ep_.connect(
      Address(kPeerAddr, static_cast<std::uint16_t>(peer_.port()))));
  auto sent = ep_.send_batch(pkts, lens);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, 2u);
  EXPECT_EQ(peer_.receive().bytes, "first");
  EXPECT_EQ(peer_.receive().bytes, "sec");
  ASSERT_TRUE(pkts[0] && pkts[1]);
  fill(pkts[1], "again");
  // The subspan is the second packet alone, and the lengths shrink to {5} to match, so "again"
  // goes out whole.
  sent = ep_.send_batch(std::span(pkts).subspan(1), std::span(lens, 1));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 1u);
  EXPECT_EQ(peer_.receive().bytes, "again");
}

// One length for every packet: each datagram carries that many bytes.
TEST_F(CppBatch, SendBatchWithOneLengthForEveryPacket) {
  std::vector<Packet> pkts = allocated(3);
  ASSERT_EQ(pkts.size(), 3u);
  fill(pkts[0], "aaaa-");
  fill(pkts[1], "bbbb-");
  fill(pkts[2], "cccc-");
  ASSERT_FALSE(ep_.connect(
      Address(kPeerAddr, static_cast<std::uint16_t>(peer_.port()))));
  // Each text is 5 bytes long with a dash at the end. A length of 4 cuts the dash off, which shows
  // that the length and not the content decides.
  auto sent = ep_.send_batch(pkts, 4);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, 3u);
  for (const char *expected : {"aaaa", "bbbb", "cccc"})
    EXPECT_EQ(peer_.receive().bytes, expected);
  EXPECT_EQ(ep_.send_batch(pkts, vesk::payload_capacity + 1).error(),
            std::errc::message_size);
  EXPECT_EQ(ep_.send_batch(pkts, SIZE_MAX).error(), std::errc::message_size);
  EXPECT_EQ(ep_.send_batch({}, 4).error(), std::errc::invalid_argument);
  // A plain int -1 must end like SIZE_MAX, the value it takes when converted to std::size_t: too
  // long, not a short or empty send.
  EXPECT_EQ(ep_.send_batch(pkts, -1).error(), std::errc::message_size);
  EXPECT_EQ(ep_.send_batch(pkts, {}).error(), std::errc::invalid_argument)
      << "{} is no lengths at all, as it always was";
  std::vector<Packet> tooMany(vesk::max_batch + 1);
  EXPECT_EQ(ep_.send_batch(tooMany, 4).error(), std::errc::invalid_argument);
  // One short wait after the refusals covers them together: a datagram sent by any of them would
  // be found here.
  EXPECT_FALSE(peer_.receive(50).received) << "a refused batch sent";
}

TEST_F(CppBatch, SendBatchRefusals) {
  std::vector<Packet> pkts = allocated(2);
  const std::size_t two[] = {1, 1};
  const std::size_t one[] = {1};
  // This has to run before connect below: the packets and lengths are valid, so the missing
  // destination is the one thing to refuse.
  EXPECT_EQ(ep_.send_batch(pkts, two).error(),
            std::errc::destination_address_required);
  ASSERT_FALSE(ep_.connect(
      Address(kPeerAddr, static_cast<std::uint16_t>(peer_.port()))));
  EXPECT_EQ(ep_.send_batch(pkts, one).error(), std::errc::invalid_argument)
      << "one length for two packets";
  EXPECT_EQ(ep_.send_batch({}, std::span<const std::size_t>{}).error(),
            std::errc::invalid_argument);
  // The first length is valid and the second is one byte over, so checking the first entry alone
  // would let the batch through.
  const std::size_t tooLong[] = {1, vesk::payload_capacity + 1};
  EXPECT_EQ(ep_.send_batch(pkts, tooLong).error(), std::errc::message_size);
  // Cut to int, SIZE_MAX would read as -1, so the limit has to be applied to the full width.
  const std::size_t huge[] = {1, SIZE_MAX};
  EXPECT_EQ(ep_.send_batch(pkts, huge).error(), std::errc::message_size);
  std::vector<Packet> withEmpty = allocated(1);
  withEmpty.emplace_back();
  EXPECT_EQ(ep_.send_batch(withEmpty, two).error(),
            std::errc::invalid_argument);
  EXPECT_FALSE(peer_.receive(50).received) << "a refused batch sent";
}

// A refusal anywhere in the largest batch is found before anything goes
// out, although the batch leaves 64 packets per library call.
TEST_F(CppBatch, SendBatchChecksEveryPacketBeforeTheFirstSend) {
  std::vector<Packet> pkts = allocated(vesk::max_batch);
  ASSERT_EQ(pkts.size(), vesk::max_batch);
  std::vector<std::size_t> lens(vesk::max_batch, 4);
  ASSERT_FALSE(ep_.connect(
      Address(kPeerAddr, static_cast<std::uint16_t>(peer_.port()))));
  // The bad entry is the last one. A check made group by group would already have sent the earlier
  // groups before reaching it.
  lens.back() = vesk::payload_capacity + 1;
  EXPECT_EQ(ep_.send_batch(pkts, lens).error(), std::errc::message_size);
  // The length is made valid again, so the empty packet is the sole reason for the second refusal.
  lens.back() = 4;
  pkts.back() = Packet{};
  EXPECT_EQ(ep_.send_batch(pkts, lens).error(), std::errc::invalid_argument);
  EXPECT_FALSE(peer_.receive(50).received) << "a refused batch sent";
}

// The largest batches on a thread with a 64 KiB stack, within the bound of
// 16 KiB that the C calls keep, the face's own frame included.
TEST_F(CppBatch, LargestBatchesFitASmallStack) {
  constexpr std::size_t kBound = 16 * 1024;
  std::vector<Packet> pkts = allocated(vesk::max_batch);
  ASSERT_EQ(pkts.size(), vesk::max_batch);
  // First calls on this thread, so that the dynamic linker's resolution of
  // the functions is not counted as theirs.
  queue({"warm-up"});
  // value_or(0) turns an error into a count that fails the comparison, so no separate check of the
  // Result is needed.
  ASSERT_EQ(ep_.receive_batch(std::span(pkts).first(2), 1000ms).value_or(0),
            1u);
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(peer_.sendTo(port(), "d" + std::to_string(i),
                             kServerAddr.network_order()));
  ASSERT_TRUE(vt::waitQueued(ep_.descriptor()));
  // Starts out as an error, so a call that never ran on the small stack cannot pass for a success.
  Result<std::size_t> got = std::make_error_code(std::errc::io_error);
  vt::StackUse use = vt::runOnSmallStack(
      64 * 1024, [&] { got = ep_.receive_batch(pkts, 1000ms); });
  ASSERT_TRUE(use.ran);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(*got, 200u);
  for (std::size_t i = 0; i < 200; ++i)
    ASSERT_EQ(textOf(pkts[i].contents()), "d" + std::to_string(i));
  // The depth is judged only where the build's stack frames are comparable to the bound. The
  // counts and contents above are checked either way.
  if (vt::kPlainStackFrames) {
    EXPECT_LE(use.deepest, kBound) << "receive";
  }

  ASSERT_FALSE(ep_.connect(
      Address(kPeerAddr, static_cast<std::uint16_t>(peer_.port()))));
  std::vector<std::size_t> lens(vesk::max_batch, 0);
  for (std::size_t i = 0; i < lens.size(); i += 2)
    lens[i] = 2; // 2, 0, 2, 0: plain sends
  ASSERT_EQ(ep_.send_batch(std::span(pkts).first(2), std::span(lens).first(2))
                .value_or(0),
            2u);
  // Takes the two warm-up datagrams out of the peer's queue. Otherwise the checks after the
  // measured send would read these and not the batch's own.
  peer_.receive();
  peer_.receive();
  Result<std::size_t> sent = std::make_error_code(std::errc::io_error);
  use = vt::runOnSmallStack(64 * 1024,
                            [&] { sent = ep_.send_batch(pkts, lens); });
  ASSERT_TRUE(use.ran);
  ASSERT_TRUE(sent) << sent.error().message();
  // The zero-length datagrams count as sent too, so the total is the full batch and not half of
  // it.
  EXPECT_EQ(*sent, vesk::max_batch);
  // The packets still hold what was received into them: 2 bytes of the first give "d0", and 0
  // bytes of the second give an empty datagram.
  EXPECT_EQ(peer_.receive().bytes, "d0");
  EXPECT_EQ(peer_.receive().bytes, "");
  if (vt::kPlainStackFrames) {
    EXPECT_LE(use.deepest, kBound) << "send";
  }
}

TEST_F(CppBatch, SendToFromABuffer) {
  const Address to(kPeerAddr, static_cast<std::uint16_t>(peer_.port()));
  auto sent = ep_.send_to(bytesOf("buffered"), to);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, 8u);
  auto d = peer_.receive();
  EXPECT_EQ(d.bytes, "buffered");
  // The datagram must leave through the endpoint's own port, or the receiver could not answer it.
  EXPECT_EQ(d.fromPort, port());
  // 3000 bytes exceed a packet's payload area, a limit that does not apply to a send straight from
  // the caller's buffer.
  const std::string big(3000, 'b');
  sent = ep_.send_to(bytesOf(big), to);
  ASSERT_TRUE(sent) << "no payload limit of the library's own";
  EXPECT_EQ(*sent, 3000u);
  EXPECT_EQ(peer_.receive().bytes, big);

  EXPECT_EQ(ep_.send_to(bytesOf("x"), Address(Ipv4::loopback(), 0)).error(),
            std::errc::invalid_argument);
  // A UDP datagram over IPv4 carries at most 65507 bytes (65535 less 20 and 8 bytes of headers),
  // so 70000 cannot be sent.
  const std::string tooBig(70000, 't');
  EXPECT_EQ(ep_.send_to(bytesOf(tooBig), to).error(), std::errc::message_size);
}

TEST_F(CppBatch, SenderAndDestinationOfPacketsNeverReceived) {
  // Both kinds of packet without a datagram, the empty one and the allocated one, answer with no
  // value instead of a made-up 0.0.0.0.
  Packet empty;
  EXPECT_FALSE(empty.sender().has_value());
  EXPECT_FALSE(empty.reply_address().has_value());
  std::vector<Packet> pkts = allocated(1);
  ASSERT_EQ(pkts.size(), 1u);
  EXPECT_FALSE(pkts[0].sender().has_value());
  EXPECT_FALSE(pkts[0].reply_address().has_value());
}

// The single receive's packet tells the same sender as the Received it
// came in.
TEST_F(CppBatch, SenderOfASingleReceiveMatchesTheReceived) {
  queue({"single"});
  auto r = ep_.receive(1000ms);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->packet.sender(), r->sender);
  EXPECT_EQ(r->sender.ip(), kPeerAddr);
  EXPECT_EQ(r->packet.reply_address(), kServerAddr);
}

// pending(): what a coalescing endpoint keeps from a read of a segmented
// batch; an endpoint that is not open has bad_file_descriptor.
TEST_F(CppBatch, PendingCountsTheKeptDatagrams) {
  EXPECT_EQ(ep_.pending().value_or(99), 0u);
  ASSERT_TRUE(ep_.set_coalescing(true));
  auto tx = vesk::Endpoint::open(0);
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_FALSE(tx->connect(Address(kServerAddr, port())));
  std::vector<Packet> pkts = allocated(4);
  ASSERT_EQ(pkts.size(), 4u);
  for (Packet &p : pkts)
    fill(p, "kept");
  ASSERT_EQ(tx->send_batch(pkts, 4).value_or(0), 4u) << "one segmented send";
  ASSERT_TRUE(vt::waitQueued(ep_.descriptor()));
  auto one = ep_.receive(1000ms);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(ep_.pending().value_or(99), 3u);
  vesk::Endpoint none;
  EXPECT_EQ(none.pending().error(), std::errc::bad_file_descriptor);
}

TEST(CppVersion, LibraryVersionIsTheLoadedLibrarysVersion) {
  const std::string version = vesk::library_version();
  EXPECT_EQ(version, veskVersion());
  // regex_match needs the whole string to fit, so "1.2" or a version with a suffix after the third
  // number fails.
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)")))
      << version;
}

} // namespace
