// SPDX-License-Identifier: MIT
// The C++ face's own state under threads: the destination an Endpoint's
// connect remembers, read by sends on other threads without a lock, and
// connects of one Endpoint racing each other. Built for the thread
// sanitizer run (label concurrency).
#include "vesk.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using vesk::Address;
using vesk::Endpoint;
using vesk::Ipv4;

namespace {

Endpoint openEndpoint() {
  auto ep = Endpoint::open();
  EXPECT_TRUE(ep) << ep.error().message();
  return ep ? std::move(*ep) : Endpoint{};
}

Address loopbackAddressOf(const Endpoint &ep) {
  return Address(Ipv4::loopback(), ep.local_port().value_or(0));
}

// The system's association of a descriptor, as an Address.
Address peerOf(const Endpoint &ep) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(ep.descriptor(), reinterpret_cast<sockaddr *>(&sa), &len) !=
      0)
    return {};
  return Address::from_sockaddr_in(sa).value_or(Address{});
}

// Drains `rx` for up to `quiet` of silence; counts whole datagrams.
long drain(Endpoint &rx, std::chrono::milliseconds quiet,
           std::string_view expected) {
  std::vector<vesk::Packet> pkts(32);
  for (auto &p : pkts)
    p = *vesk::Packet::allocate();
  long whole = 0;
  for (int i = 0; i < 100000; ++i) {
    auto got = rx.receive_batch(pkts, quiet);
    if (!got || *got == 0)
      break;
    for (std::size_t k = 0; k < *got; ++k)
      whole += pkts[k].text() == expected ? 1 : 0;
  }
  return whole;
}

// Senders on four threads while a fifth moves the destination back and
// forth: every send succeeds and arrives whole at one of the two, and once
// the connects are over, send goes where the system's association points.
TEST(CppConcurrency, SendsRacingConnectsGoWholeToOneDestination) {
  Endpoint a = openEndpoint();
  Endpoint b = openEndpoint();
  Endpoint tx = openEndpoint();
  const Address toA = loopbackAddressOf(a), toB = loopbackAddressOf(b);
  ASSERT_FALSE(tx.connect(toA));
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0}, failed{0};
  std::atomic<long> atA{0}, atB{0};
  std::thread drainA([&] { atA = drain(a, 300ms, "datagram"); });
  std::thread drainB([&] { atB = drain(b, 300ms, "datagram"); });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < 500 && !stop.load(); ++i) {
        if (tx.send("datagram"sv).value_or(0) == 8)
          ++sent;
        else
          ++failed;
        if (i % 16 == 0)
          std::this_thread::sleep_for(100us); // room for the drains
      }
    });
  std::thread mover([&] {
    for (int i = 0; i < 200; ++i)
      if (tx.connect(i % 2 == 0 ? toB : toA))
        ++failed;
  });
  mover.join();
  for (auto &s : senders)
    s.join();
  stop = true;
  drainA.join();
  drainB.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(sent.load(), 2000);
  EXPECT_LE(atA.load() + atB.load(), sent.load());
  EXPECT_GT(atA.load() + atB.load(), 0);
  // The last connect (i = 199) aimed at a.
  EXPECT_EQ(peerOf(tx), toA);
  ASSERT_TRUE(tx.send("datagram"sv));
  EXPECT_EQ(drain(a, 500ms, "datagram"), 1);
}

// Two threads connecting one Endpoint at once: whatever order their
// connects took, what the Endpoint remembers is what the system's
// association is, so send never goes where receives are not filtered for.
TEST(CppConcurrency, RacingConnectsLeaveTheFaceAndTheSystemAgreed) {
  Endpoint a = openEndpoint();
  Endpoint b = openEndpoint();
  const Address toA = loopbackAddressOf(a), toB = loopbackAddressOf(b);
  for (int round = 0; round < 20; ++round) {
    Endpoint tx = openEndpoint();
    std::thread one([&] {
      for (int i = 0; i < 20; ++i)
        (void)tx.connect(toA);
    });
    std::thread two([&] {
      for (int i = 0; i < 20; ++i)
        (void)tx.connect(toB);
    });
    one.join();
    two.join();
    const Address peer = peerOf(tx);
    ASSERT_TRUE(peer == toA || peer == toB);
    ASSERT_TRUE(tx.send("datagram"sv));
    Endpoint &should = peer == toA ? a : b;
    Endpoint &shouldNot = peer == toA ? b : a;
    EXPECT_EQ(drain(should, 100ms, "datagram"), 1) << "round " << round;
    EXPECT_EQ(drain(shouldNot, 0ms, "datagram"), 0) << "round " << round;
  }
}

} // namespace
