// SPDX-License-Identifier: MIT
// Echo over loopback with the C++ interface: descriptors and packet
// references are released by destructors, failures come as error codes.
#include <vesk.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

using namespace std::chrono_literals;

int main() {
  auto server = vesk::Endpoint::open(); // any free port
  auto client = vesk::Endpoint::open();
  if (!server || !client)
    return 1;

  auto bad = vesk::Address::parse("127.0.0.256:7000");
  std::printf("rejected: %s\n", bad.error().message().c_str());

  auto port = server->local_port().value_or(0);
  auto to = vesk::Address::parse("127.0.0.1:" + std::to_string(port));
  if (auto ec = client->connect(*to)) {
    std::fprintf(stderr, "connect: %s\n", ec.message().c_str());
    return 1;
  }
  std::string_view hello = "hello";
  if (auto sent = client->send(std::as_bytes(std::span(hello))); !sent) {
    std::fprintf(stderr, "send: %s\n", sent.error().message().c_str());
    return 1;
  }

  if (auto request = server->receive(1s)) {
    std::printf("request from %s\n", request->sender.to_string().c_str());
    std::memcpy(request->packet.payload().data(), "HELLO", 5);
    if (auto replied = request->packet.reply(request->packet.contents().size());
        !replied)
      std::fprintf(stderr, "reply: %s\n", replied.error().message().c_str());
  } // the request's packet reference is given back here

  auto answer = client->receive(1s);
  if (!answer)
    return 1;
  auto bytes = answer->packet.contents();
  std::printf("%.*s\n", static_cast<int>(bytes.size()),
              reinterpret_cast<const char *>(bytes.data()));
  return 0;
} // endpoints closed here
