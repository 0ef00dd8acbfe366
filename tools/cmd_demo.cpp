// SPDX-License-Identifier: MIT
// vesk demo: an echo server thread and a ping client in one process, both
// on loopback, so one command shows the library working end to end.
#include "commands.h"
#include "format.h"

#include <cstdio>
#include <thread>

namespace vesk::cli {

namespace {

constexpr const char *kHelp =
    "usage: vesk demo [-c COUNT] [-i INTERVAL_MS] [-s SIZE]\n"
    "\n"
    "Starts an echo server on a free loopback port in a thread of this\n"
    "process, pings it and prints the summary. Exit status 0 when every\n"
    "request came back.\n"
    "\n"
    "  -c COUNT, --count COUNT  requests, 1..100000 (default 10)\n"
    "  -i INTERVAL_MS, --interval INTERVAL_MS  time between requests in ms\n"
    "                  (or 0.5s, ...), 0..10000 (default 100)\n"
    "  -s SIZE, --size SIZE  payload bytes, 8..1472 (default 56)\n";

const std::vector<Option> kOptions = {
    {"count", 'c', true},
    {"interval", 'i', true},
    {"size", 's', true},
};

// Runs the echo server until stopped, and always stops and joins it, also
// when the client side throws.
class EchoThread {
public:
  explicit EchoThread(Endpoint &endpoint) {
    EchoLimits limits;
    limits.done = &done_;
    thread_ = std::thread(
        [&endpoint, limits, this] { totals_ = serveEcho(endpoint, limits); });
  }
  ~EchoThread() { stop(); }
  EchoThread(const EchoThread &) = delete;
  EchoThread &operator=(const EchoThread &) = delete;

  EchoTotals stop() {
    done_ = true;
    if (thread_.joinable())
      thread_.join();
    return totals_;
  }

private:
  std::atomic<bool> done_{false};
  EchoTotals totals_;
  std::thread thread_;
};

} // namespace

int runDemo(const Args &args) {
  ParsedArgs parsed = parseArgs(args, kOptions);
  if (parsed.help) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  expectPositionals(parsed, 0, "");
  PingOptions ping;
  ping.count = integerOption(parsed, "count", "-c", 10, 1, 100'000);
  ping.intervalMs = static_cast<int>(
      millisecondsOption(parsed, "interval", "-i", 100, 0, 10'000));
  ping.size =
      static_cast<int>(integerOption(parsed, "size", "-s", 56, 8, 1472));
  installStopHandlers();

  Endpoint server = openEndpoint(0);
  ping.dest = Address(Ipv4::loopback(), boundPort(server));
  std::printf("echo server on %s (thread of this process)\n",
              ping.dest.to_string().c_str());
  PingResult result;
  EchoTotals served;
  {
    EchoThread echo(server);
    result = pingSession(ping);
    served = echo.stop();
  }
  printPingSummary(ping, result);
  std::printf("echo server answered %s, %lld bytes\n",
              counted(served.datagrams, "datagram", "datagrams").c_str(),
              served.bytes);
  return result.received == result.sent && result.sent == ping.count
             ? kExitOk
             : kExitNetwork;
}

} // namespace vesk::cli
