// SPDX-License-Identifier: MIT
#include "net.h"

#include "args.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace vesk::cli {

namespace {

volatile std::sig_atomic_t stopFlag = 0;

extern "C" void raiseStopFlag(int) { stopFlag = 1; }

} // namespace

void installStopHandlers() {
  struct sigaction sa {};
  sa.sa_handler = raiseStopFlag;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0; // no SA_RESTART: interrupt the wait in progress
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool stopRequested() { return stopFlag != 0; }

std::string describeError(int negatedErrno) {
  if (negatedErrno >= 0 || negatedErrno == -1)
    return "unknown error";
  return std::strerror(-negatedErrno);
}

Endpoint::Endpoint(uint16_t port) : sd_(veskSocket(port)) {
  if (sd_ < 0)
    throw NetworkError("cannot open UDP port " + std::to_string(port) + ": " +
                       describeError(sd_));
}

Endpoint::~Endpoint() { veskClose(sd_); }

uint16_t Endpoint::localPort() const {
  // The library has no call for the bound port; asking the socket is the
  // only way to learn which one the system chose for port 0.
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(sd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
    return 0;
  return ntohs(sa.sin_port);
}

Datagram Endpoint::receiveUntil(Clock::time_point deadline) const {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  for (;;) {
    if (stopRequested())
      return {};
    auto left = duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return receiveQueued();
    int slice = static_cast<int>(std::min<long long>(left, kWaitSliceMs));
    Datagram d;
    d.packet.reset(veskRecvFrom(sd_, slice, &d.addr, &d.port));
    if (d)
      return d;
  }
}

Datagram Endpoint::receiveQueued() const {
  Datagram d;
  d.packet.reset(veskRecvFrom(sd_, 0, &d.addr, &d.port));
  return d;
}

} // namespace vesk::cli
