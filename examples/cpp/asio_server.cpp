// SPDX-License-Identifier: MIT
// Endpoints in an Asio io_context, each descriptor waited on with
// asio::posix::stream_descriptor::async_wait:
//
//   cpp_asio_server DATAGRAMS SECONDS PORT [PORT...]
//
// Opens a coalescing endpoint on each PORT (0 lets the system choose; the
// start-up line names them) and counts what arrives until DATAGRAMS have
// come, SECONDS have passed or Ctrl-C, then prints the count per port.
//
// When Asio says a descriptor is readable, the handler drains with
// receive_batch (veskRecvBatch) without waiting, 32 at a time into packets
// allocated once. A coalesced read may bring the library up to 64
// datagrams, more than a batch takes; it keeps them, and they do not make the
// descriptor readable, so Asio would not call again for them: the handler goes
// on while pending() says the endpoint keeps any, and only then waits again.
//
// The stream_descriptor only watches: the Endpoint owns the descriptor, so
// the watcher releases it before it is destroyed, and the Endpoint closes
// it with veskClose.
#include <vesk.hpp>

#include <asio.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kBatch = 32;

// A whole decimal number in [min, max], or nothing.
std::optional<long> number(std::string_view text, long min, long max) {
  long value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min ||
      value > max)
    return std::nullopt;
  return value;
}

int usage() {
  std::fprintf(stderr,
               "usage: cpp_asio_server DATAGRAMS SECONDS PORT [PORT...]\n");
  return 2;
}

struct Server {
  explicit Server(asio::io_context &io, long limit)
      : io_(io), limit_(limit), packets_(kBatch) {}

  struct Watched {
    vesk::Endpoint endpoint;
    asio::posix::stream_descriptor watcher;
    long datagrams = 0;
  };

  bool open(int port) {
    auto ep = vesk::Endpoint::open(port);
    if (!ep) {
      std::fprintf(stderr, "cannot open port %d: %s\n", port,
                   ep.error().message().c_str());
      return false;
    }
    if (auto on = ep->set_coalescing(true); !on)
      std::fprintf(stderr, "coalescing not available; reading one by one\n");
    const int sd = ep->descriptor();
    watched_.push_back(std::make_unique<Watched>(
        Watched{std::move(*ep), asio::posix::stream_descriptor(io_, sd)}));
    return true;
  }

  bool allocate() {
    for (vesk::Packet &p : packets_) {
      auto fresh = vesk::Packet::allocate();
      if (!fresh)
        return false;
      p = std::move(*fresh);
    }
    return true;
  }

  void start() {
    for (auto &w : watched_)
      wait(*w);
  }

  void stop() {
    for (auto &w : watched_) {
      asio::error_code ignored;
      w->watcher.cancel(ignored);
      (void)w->watcher.release(); // the Endpoint closes the descriptor
    }
  }

  long total() const { return total_; }
  bool failed() const { return failed_; }
  const std::vector<std::unique_ptr<Watched>> &watched() const {
    return watched_;
  }

private:
  void wait(Watched &w) {
    w.watcher.async_wait(asio::posix::stream_descriptor::wait_read,
                         [this, &w](const asio::error_code &ec) {
                           if (ec)
                             return; // cancelled at the end
                           if (drain(w))
                             wait(w);
                         });
  }

  // Takes what the socket and the library hold now; false to stop.
  bool drain(Watched &w) {
    do {
      auto got =
          w.endpoint.receive_batch(packets_, std::chrono::milliseconds(0));
      if (!got && got.error() != std::errc::interrupted) {
        std::fprintf(stderr, "receive failed: %s\n",
                     got.error().message().c_str());
        failed_ = true;
        io_.stop();
        return false;
      }
      w.datagrams += static_cast<long>(got.value_or(0));
      total_ += static_cast<long>(got.value_or(0));
    } while (w.endpoint.pending().value_or(0) > 0);
    if (total_ >= limit_) {
      io_.stop();
      return false;
    }
    return true;
  }

  asio::io_context &io_;
  long limit_;
  long total_ = 0;
  bool failed_ = false;
  std::vector<vesk::Packet> packets_;
  std::vector<std::unique_ptr<Watched>> watched_;
};

} // namespace

int main(int argc, char **argv) {
  if (argc < 4)
    return usage();
  const auto limit = number(argv[1], 1, 1000000000L);
  const auto seconds = number(argv[2], 1, 86400);
  if (!limit || !seconds)
    return usage();

  asio::io_context io;
  Server server(io, *limit);
  if (!server.allocate()) {
    std::fprintf(stderr, "out of memory for %zu packets\n", kBatch);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    const auto port = number(argv[i], 0, 65535);
    if (!port) {
      std::fprintf(stderr, "not a port: '%s'\n", argv[i]);
      return usage();
    }
    if (!server.open(static_cast<int>(*port)))
      return 1;
  }

  bool interrupted = false;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code &ec, int) {
    if (!ec) {
      interrupted = true;
      io.stop();
    }
  });
  asio::steady_timer deadline(io, std::chrono::seconds(*seconds));
  deadline.async_wait([&](const asio::error_code &ec) {
    if (!ec)
      io.stop();
  });

  std::printf("listening on ports");
  for (const auto &w : server.watched())
    std::printf(" %u",
                static_cast<unsigned>(w->endpoint.local_port().value_or(0)));
  std::printf(", coalescing\n");
  std::fflush(stdout);

  server.start();
  io.run();
  server.stop();

  for (const auto &w : server.watched())
    std::printf("port %u: %ld datagrams\n",
                static_cast<unsigned>(w->endpoint.local_port().value_or(0)),
                w->datagrams);
  std::printf("received %ld datagrams%s\n", server.total(),
              interrupted ? ", interrupted" : "");
  return server.failed() ? 1 : 0;
}
