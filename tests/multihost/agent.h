/* SPDX-License-Identifier: MIT */
// A libveskBSD program driven line by line from a test, run as a bed role.
//
//   netbed::Agent b(hostB);              // spawns the agent in host B
//   b.call("socket 5000");               // -> veskSocket(5000), returns sd
//   b.call("shared 5000");               // -> veskSocketShared(5000)
//   b.call("ifin 198.18.0.2");           // veskSetIfMcastInp
//   b.call("join 239.1.2.3");            // veskJoinMcast on the socket
//   b.call("echo 1");                    // answer every datagram with
//                                        // veskReturnPacket (same bytes)
//   auto d = b.waitFor("hello", 2s);     // a datagram with that payload
//   b.saw("hello")                       // any such datagram so far?
//
// Commands (one endpoint per agent; each is answered with its result, the
// library's return value): socket PORT | shared PORT | close | ifin ADDR |
// join GROUP | leave GROUP | ifout ADDR | ttl N | loop 0|1 (veskSetMcastTtl,
// veskSetMcastLoop) | connect ADDR PORT | send TEXT |
// sendto ADDR PORT TEXT | echo 0|1 | quit. Every datagram the endpoint
// receives is reported with its sender, whatever command runs. TEXT is sent
// as is, without a terminating zero; payloads must be printable text.
#pragma once

#include "netbed.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netbed {

struct Datagram {
  uint32_t from = 0; // network byte order
  uint16_t port = 0; // host byte order
  std::string text;
};

// The role itself; ends on "quit", when the test goes away, or after
// `lifetime` at the latest.
int agentRole(Channel &channel, Millis lifetime = Millis(60000));

class Agent {
public:
  explicit Agent(Host &host);
  Agent(const Agent &) = delete;
  Agent &operator=(const Agent &) = delete;
  ~Agent();

  // Sends a command and returns its result; throws if none comes within
  // `timeout`.
  int call(std::string_view command, Millis timeout = Millis(5000));
  // The first datagram with payload `text` (and sender `from`, network byte
  // order, if given), waiting up to `timeout` for it.
  std::optional<Datagram> waitFor(std::string_view text, Millis timeout,
                                  std::optional<uint32_t> from = {});
  // Whether a datagram with payload `text` has been reported so far
  // (without waiting).
  bool saw(std::string_view text);
  // Every datagram reported so far, in order of arrival.
  const std::vector<Datagram> &received();
  const Host &host() const noexcept { return *host_; }

private:
  // Reads one line within `timeout`: a datagram goes to the log and
  // nullopt is returned; a result is returned. Time-out: nullopt.
  std::optional<int> readLine(Millis timeout, bool &gotLine);
  void drain();

  Host *host_;
  Process process_;
  std::vector<Datagram> log_;
};

} // namespace netbed
