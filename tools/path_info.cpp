// SPDX-License-Identifier: MIT
#include "path_info.h"

#include "args.h"

namespace vesk::cli {

namespace {

// A default error_code means success and tests as false, so callers can write `if (auto error =
// ...)`.
std::error_code errorOf(const Result<void> &done) {
  return done ? std::error_code() : done.error();
}

// An absent MTU becomes 0, the value NetworkReport uses for "not given".
NetworkReport reportOf(const Error &e) {
  NetworkReport r;
  r.error = e.error.value();
  r.icmpType = e.icmp_type;
  r.icmpCode = e.icmp_code;
  r.mtu = e.mtu.value_or(0);
  // The system's own refusals carry no ICMP type; every ICMP error has one
  // (3 and up).
  r.fromIcmp = e.icmp_type != 0;
  r.reporter = r.fromIcmp && e.reporter ? e.reporter->network_order() : 0;
  return r;
}

// More than any queue holds: the socket's buffer bounds it.
constexpr int kMaxDiscarded = 4096;

} // namespace

std::error_code askReceiveInfo(Endpoint &endpoint, int flags) {
  return errorOf(endpoint.set_recv_info(flags));
}

// Two layers: the outer Result fails when the queue cannot be read, the inner value is empty when
// nothing is queued.
std::optional<NetworkReport> nextReport(Endpoint &endpoint) {
  auto got = endpoint.next_error();
  if (!got)
    throw NetworkError("cannot read the error queue: " + got.error().message());
  if (!*got)
    return std::nullopt;
  return reportOf(**got);
}

void discardReports(Endpoint &endpoint) {
  // Ends at the first empty read; the bound keeps it finite even if new errors arrive as fast as
  // they are taken.
  for (int i = 0; i < kMaxDiscarded && nextReport(endpoint); ++i) {
  }
}

// A failure and an MTU of 0 both mean unknown.
std::optional<int> pathMtu(Endpoint &endpoint) {
  auto mtu = endpoint.path_mtu();
  if (!mtu || *mtu == 0)
    return std::nullopt;
  return static_cast<int>(*mtu);
}

std::error_code setDontFragment(Endpoint &endpoint, bool on) {
  return errorOf(endpoint.set_dont_fragment(on));
}

std::error_code setTos(Endpoint &endpoint, int tos) {
  // The cast keeps only the low eight bits, so `tos` must be 0..255, as parseTos ensures.
  return errorOf(endpoint.set_tos(static_cast<std::uint8_t>(tos)));
}

std::optional<std::uint64_t> receiveDrops(Endpoint &endpoint) {
  auto count = endpoint.drops();
  if (!count)
    return std::nullopt;
  return *count;
}

std::optional<std::uint64_t> kernelTimeNs(const Packet &packet) {
  auto at = packet.received_at();
  if (!at)
    return std::nullopt;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                at->time_since_epoch())
                .count();
  // A time before 1970 would turn into a huge unsigned number.
  if (ns < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(ns);
}

// -1 lies outside the TOS range, so TosCounts::add counts it as unknown.
int packetTos(const Packet &packet) {
  auto tos = packet.tos();
  return tos ? *tos : -1;
}

} // namespace vesk::cli
