// SPDX-License-Identifier: MIT
// Sends COUNT datagrams of 64 bytes to 127.0.0.1 on the given ports, in
// turn, 50 at a time with send_batch (segmented where the system can, so
// that a coalescing receiver gets lumps of 50 to take apart: a batch of 64
// then takes one lump and part of the next, and the library keeps the
// rest, which an event loop must ask veskPending about):
//
//   flood_sender COUNT PORT [PORT...]
//
// A receiver that falls behind would lose datagrams in its socket buffer,
// and the tests count every one: before each batch the sender waits, for
// at most 5 s, while the receiving socket holds more than 64 KiB (its
// rx_queue in /proc/net/udp). It prints "sent N to PORT" per port.
#include <vesk.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBatch = 50;
constexpr std::size_t kSize = 64;
constexpr long kMaxQueued = 64 * 1024;

// Bytes queued on the UDP sockets bound to `port` (the largest), from
// /proc/net/udp; 0 when it cannot be read.
long queuedOn(unsigned port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  long most = 0;
  std::getline(in, line); // the header
  for (int i = 0; i < 100000 && std::getline(in, line); ++i) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues))
      continue;
    const auto colon = local.find(':');
    const auto split = queues.find(':');
    if (colon == std::string::npos || split == std::string::npos)
      continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port)
      continue;
    const long rx = std::strtol(queues.c_str() + split + 1, nullptr, 16);
    most = rx > most ? rx : most;
  }
  return most;
}

void waitForRoom(unsigned port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (queuedOn(port) > kMaxQueued &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: flood_sender COUNT PORT [PORT...]\n");
    return 2;
  }
  const long count = std::atol(argv[1]);
  std::vector<unsigned> ports;
  std::vector<vesk::Endpoint> senders;
  for (int i = 2; i < argc; ++i) {
    ports.push_back(static_cast<unsigned>(std::atoi(argv[i])));
    auto ep = vesk::Endpoint::open();
    if (!ep ||
        ep->connect(vesk::Address(vesk::Ipv4::loopback(),
                                  static_cast<std::uint16_t>(ports.back())))) {
      std::fprintf(stderr, "cannot set up a sender for port %s\n", argv[i]);
      return 1;
    }
    senders.push_back(std::move(*ep));
  }
  std::vector<vesk::Packet> packets(kBatch);
  for (vesk::Packet &p : packets) {
    auto fresh = vesk::Packet::allocate();
    if (!fresh)
      return 1;
    p = std::move(*fresh);
    std::fill(p.payload().begin(), p.payload().begin() + kSize, std::byte{'d'});
  }
  std::vector<long> sent(ports.size());
  long total = 0;
  for (std::size_t turn = 0; total < count; ++turn) {
    const std::size_t i = turn % ports.size();
    const std::size_t want =
        static_cast<std::size_t>(std::min<long>(kBatch, count - total));
    waitForRoom(ports[i]);
    auto done = senders[i].send_batch(
        std::span<const vesk::Packet>(packets).first(want), kSize);
    if (!done) {
      std::fprintf(stderr, "send to port %u: %s\n", ports[i],
                   done.error().message().c_str());
      return 1;
    }
    sent[i] += static_cast<long>(*done);
    total += static_cast<long>(*done);
  }
  for (std::size_t i = 0; i < ports.size(); ++i)
    std::printf("sent %ld to %u\n", sent[i], ports[i]);
  return 0;
}
