// SPDX-License-Identifier: MIT
// Echo client on the C++ face: sends numbered requests and waits for each
// one's echo until its own deadline; an echo of an earlier request that
// comes late is told as such and the wait goes on.
//
//   cpp_echo_client ADDRESS:PORT [COUNT [TIMEOUT_MS]]
//
// COUNT requests (default 3), TIMEOUT_MS for each (default 1000). Exit
// status 0 when every request came back.
#include <vesk.hpp>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

using Clock = std::chrono::steady_clock;

namespace {
bool read_number(const char *text, int &out) {
  const char *end = text + std::strlen(text);
  auto [ptr, error] = std::from_chars(text, end, out);
  return error == std::errc{} && ptr == end && out > 0;
}
} // namespace

int main(int argc, char **argv) {
  int count = 3, timeout_ms = 1000;
  auto server = vesk::Address::parse(argc >= 2 ? argv[1] : "");
  if (!server || argc > 4 || (argc > 2 && !read_number(argv[2], count)) ||
      (argc > 3 && !read_number(argv[3], timeout_ms))) {
    std::fprintf(stderr,
                 "usage: cpp_echo_client ADDRESS:PORT [COUNT [TIMEOUT_MS]]\n");
    return 2;
  }
  auto client = vesk::Endpoint::open();
  std::error_code failed = client ? client->connect(*server) : client.error();
  if (failed) {
    std::fprintf(stderr, "cannot send to %s: %s\n", server->to_string().c_str(),
                 failed.message().c_str());
    return 1;
  }

  int came_back = 0;
  for (int i = 1; i <= count; ++i) {
    const std::string request = "hello #" + std::to_string(i);
    const auto sent_at = Clock::now();
    const auto deadline = sent_at + std::chrono::milliseconds(timeout_ms);
    if (auto sent = client->send(request); !sent) {
      std::fprintf(stderr, "send: %s\n", sent.error().message().c_str());
      return 1;
    }
    for (;;) {
      auto echo = client->receive_until(deadline);
      if (!echo) {
        std::printf("%s  no echo: %s\n", request.c_str(),
                    echo.error().message().c_str());
        break;
      }
      auto bytes = echo->packet.contents();
      std::string_view text(reinterpret_cast<const char *>(bytes.data()),
                            bytes.size());
      if (text != request) {
        std::printf("late echo of %.*s\n", static_cast<int>(text.size()),
                    text.data());
        continue;
      }
      std::chrono::duration<double, std::milli> rtt = Clock::now() - sent_at;
      std::printf("%s  back in %.3f ms\n", request.c_str(), rtt.count());
      ++came_back;
      break;
    }
  }
  std::printf("%d of %d came back\n", came_back, count);
  return came_back == count ? 0 : 1;
}
