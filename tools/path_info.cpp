// SPDX-License-Identifier: MIT
#include "path_info.h"

#include "args.h"

#include <ctime>

namespace vesk::cli {

namespace {

std::error_code errorOf(int result) {
  if (result >= 0)
    return {};
  return {result == -1 ? EIO : -result, std::system_category()};
}

NetworkReport reportOf(const VeskError &e) {
  NetworkReport r;
  r.error = e.error;
  r.icmpType = e.icmp_type;
  r.icmpCode = e.icmp_code;
  r.mtu = e.mtu;
  // The system's own refusals carry no ICMP type; every ICMP error has one
  // (3 and up).
  r.fromIcmp = e.icmp_type != 0;
  r.reporter = r.fromIcmp ? e.reporter : 0;
  return r;
}

// More than any queue holds: the socket's buffer bounds it.
constexpr int kMaxDiscarded = 4096;

} // namespace

std::error_code askReceiveInfo(Endpoint &endpoint, int flags) {
  return errorOf(veskSetRecvInfo(endpoint.descriptor(), flags));
}

std::optional<NetworkReport> nextReport(Endpoint &endpoint) {
  VeskError e{};
  int got = veskRecvError(endpoint.descriptor(), &e);
  if (got == 0)
    return std::nullopt;
  if (got < 0)
    throw NetworkError("cannot read the error queue: " +
                       errorOf(got).message());
  return reportOf(e);
}

void discardReports(Endpoint &endpoint) {
  for (int i = 0; i < kMaxDiscarded && nextReport(endpoint); ++i) {
  }
}

std::optional<int> pathMtu(Endpoint &endpoint) {
  int mtu = veskPathMtu(endpoint.descriptor());
  if (mtu <= 0)
    return std::nullopt;
  return mtu;
}

std::error_code setDontFragment(Endpoint &endpoint, bool on) {
  return errorOf(veskSetDontFragment(endpoint.descriptor(), on ? 1 : 0));
}

std::error_code setTos(Endpoint &endpoint, int tos) {
  return errorOf(veskSetTos(endpoint.descriptor(), tos));
}

std::optional<std::uint64_t> receiveDrops(Endpoint &endpoint) {
  std::uint64_t count = 0;
  if (veskDrops(endpoint.descriptor(), &count) != 0)
    return std::nullopt;
  return count;
}

std::optional<std::uint64_t> kernelTimeNs(const Packet &packet) {
  timespec ts{};
  if (!packet || veskPktTime(packet.get(), &ts) != 0 || ts.tv_sec < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

int packetTos(const Packet &packet) {
  return packet ? veskPktTos(packet.get()) : -1;
}

} // namespace vesk::cli
