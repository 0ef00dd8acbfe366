// SPDX-License-Identifier: MIT
// Echo server on the C++ face: every datagram goes back to its sender, from
// the address the sender contacted, until SIGINT or SIGTERM.
//
//   cpp_echo_server PORT
//
// PORT 0 lets the system choose; the first line tells the port.
#include <vesk.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>

using namespace std::chrono_literals;

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

bool read_port(const char *text, std::uint16_t &out) {
  const char *end = text + std::strlen(text);
  auto [ptr, error] = std::from_chars(text, end, out);
  return error == std::errc{} && ptr == end;
}
} // namespace

int main(int argc, char **argv) {
  std::uint16_t port = 0;
  if (argc != 2 || !read_port(argv[1], port)) {
    std::fprintf(stderr, "usage: cpp_echo_server PORT\n");
    return 2;
  }
  auto server = vesk::Endpoint::open(port);
  if (!server) {
    std::fprintf(stderr, "cannot open port %u: %s\n", unsigned{port},
                 server.error().message().c_str());
    return 1;
  }
  // A signal ends the wait in progress (select is never restarted).
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
  std::printf("echo server on port %u\n", server->local_port().value_or(0));
  std::fflush(stdout);

  long answered = 0;
  while (!stop_requested) {
    auto request = server->receive(1s);
    if (!request) {
      if (request.error() == std::errc::timed_out ||
          request.error() == std::errc::interrupted)
        continue;
      std::fprintf(stderr, "receive: %s\n", request.error().message().c_str());
      return 1;
    }
    const vesk::Packet &packet = request->packet;
    // What it holds, cut or not. A refused reply says why; one the system
    // drops is not reported.
    if (auto replied = packet.reply(packet.contents().size()); !replied)
      std::fprintf(stderr, "reply: %s\n", replied.error().message().c_str());
    ++answered;
    std::printf(
        "%s -> %s  %zu bytes\n", request->sender.to_string().c_str(),
        packet.reply_address().value_or(vesk::Ipv4()).to_string().c_str(),
        packet.contents().size());
    std::fflush(stdout);
  }
  std::printf("answered %ld datagrams\n", answered);
  return 0;
}
