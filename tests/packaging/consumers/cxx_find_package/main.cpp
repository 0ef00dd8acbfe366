// SPDX-License-Identifier: MIT
// Echo over loopback through the installed C++ interface.
#include <vesk.hpp>

#include <cstdio>
#include <cstring>
#include <string_view>

using namespace std::chrono_literals;

namespace {
// Returns 1 so that main can pass the result straight on as its exit status.
int fail(const char *what, std::error_code ec = {}) {
  std::fprintf(stderr, "cxx_find_package: %s %s\n", what, ec.message().c_str());
  return 1;
}
} // namespace

int main() {
  auto server = vesk::Endpoint::open();
  auto client = vesk::Endpoint::open();
  // If both failed, the server's error is the one reported.
  if (!server || !client)
    return fail("no endpoints", server ? client.error() : server.error());
  // The server was opened without naming a port, so its actual one is asked for here; a failed
  // lookup turns into port 0.
  auto to = vesk::Address::parse(
      "127.0.0.1:" + std::to_string(server->local_port().value_or(0)));
  if (!to)
    return fail("address", to.error());
  if (auto ec = client->connect(*to))
    return fail("connect", ec);

  constexpr std::string_view hello = "hello";
  if (auto sent = client->send(std::as_bytes(std::span(hello))); !sent)
    return fail("send", sent.error());
  auto request = server->receive(2s);
  // Matching the port ties the datagram to this client, so a stray one fails the test.
  if (!request || request->sender.port() != client->local_port().value_or(0))
    return fail("no request from the client");
  // Overwrites the request in its own packet, which reply then sends back.
  std::memcpy(request->packet.payload().data(), "HELLO", 5);
  if (auto replied = request->packet.reply(5); !replied)
    return fail("reply", replied.error());

  auto answer = client->receive(2s);
  // The length is tested before memcmp, so only bytes that arrived are compared.
  if (!answer || answer->sender != *to || answer->packet.datagram_length() != 5u ||
      std::memcmp(answer->packet.payload().data(), "HELLO", 5) != 0)
    return fail("wrong answer");
  std::puts("cxx_find_package: echo over loopback ok");
  return 0;
}
