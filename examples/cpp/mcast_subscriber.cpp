// SPDX-License-Identifier: MIT
// Multicast subscriber on the C++ face: joins a group and prints what is
// sent to it, taking up to 16 queued datagrams per system call into packets
// that it reuses.
//
//   cpp_mcast_subscriber GROUP:PORT INTERFACE [COUNT [IDLE_MS]]
//
// Joins on the interface with address INTERFACE; ends after COUNT datagrams
// (default 10) or IDLE_MS milliseconds without one (default 5000). Exit
// status 0 when COUNT arrived.
#include <vesk.hpp>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
bool read_number(const char *text, long &out) {
  const char *end = text + std::strlen(text);
  auto [ptr, error] = std::from_chars(text, end, out);
  return error == std::errc{} && ptr == end && out > 0;
}
} // namespace

int main(int argc, char **argv) {
  long count = 10, idle_ms = 5000;
  auto group = vesk::Address::parse(argc >= 2 ? argv[1] : "");
  auto iface = vesk::Ipv4::parse(argc >= 3 ? argv[2] : "");
  if (!group || !group->ip().is_multicast() || !iface || argc > 5 ||
      (argc > 3 && !read_number(argv[3], count)) ||
      (argc > 4 && !read_number(argv[4], idle_ms))) {
    std::fprintf(stderr, "usage: cpp_mcast_subscriber GROUP:PORT INTERFACE "
                         "[COUNT [IDLE_MS]]\n");
    return 2;
  }
  vesk::set_group_interface(*iface);
  auto subscriber = vesk::Endpoint::open(group->port());
  std::error_code joined =
      subscriber ? subscriber->join(group->ip()) : subscriber.error();
  if (joined) {
    std::fprintf(stderr, "cannot join %s on %s: %s\n",
                 group->to_string().c_str(), iface->to_string().c_str(),
                 joined.message().c_str());
    return 1;
  }
  std::printf("joined %s on %s\n", group->to_string().c_str(),
              iface->to_string().c_str());
  std::fflush(stdout);

  std::vector<vesk::Packet> packets;
  for (int i = 0; i < 16; ++i)
    if (auto packet = vesk::Packet::allocate())
      packets.push_back(std::move(*packet));
  long received = 0;
  while (received < count) {
    auto got =
        subscriber->receive_batch(packets, std::chrono::milliseconds(idle_ms));
    if (!got) {
      std::fprintf(stderr, "receive: %s\n", got.error().message().c_str());
      return 1;
    }
    if (*got == 0) // idle for too long
      break;
    for (const vesk::Packet &packet : std::span(packets).first(*got)) {
      auto bytes = packet.contents();
      std::printf("%s: %.*s\n",
                  packet.sender().value_or(vesk::Address()).to_string().c_str(),
                  static_cast<int>(bytes.size()),
                  reinterpret_cast<const char *>(bytes.data()));
    }
    received += static_cast<long>(*got);
    std::fflush(stdout);
  }
  std::printf("%ld datagrams\n", received);
  return received >= count ? 0 : 1;
}
