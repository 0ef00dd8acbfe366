/* SPDX-License-Identifier: MIT */
// What the tool asks the library about its datagrams beyond their bytes:
// kernel receive times, TOS bytes, the queued ICMP errors, the path MTU,
// the don't-fragment bit and the receive buffer's drops.
#pragma once

#include "net.h"
#include "path_report.h"

#include <cstdint>
#include <optional>
#include <system_error>

namespace vesk::cli {

// The facts each receive of `endpoint` records (VESK_INFO_* flags). An
// error where the system cannot give them.
std::error_code askReceiveInfo(Endpoint &endpoint, int flags);

// The oldest queued error, without waiting; nothing when none is queued.
// Throws NetworkError when the queue cannot be read.
std::optional<NetworkReport> nextReport(Endpoint &endpoint);
// Drops every queued error: what an earlier datagram caused.
void discardReports(Endpoint &endpoint);

// The system's path MTU to a connected endpoint's peer; nothing when it
// cannot tell.
std::optional<int> pathMtu(Endpoint &endpoint);
// Sends carry the don't-fragment bit and are never fragmented here.
std::error_code setDontFragment(Endpoint &endpoint, bool on);
// The TOS byte of the endpoint's sends.
std::error_code setTos(Endpoint &endpoint, int tos);
// Datagrams the system dropped at the endpoint's receive buffer since it
// was opened; nothing when it cannot tell.
std::optional<std::uint64_t> receiveDrops(Endpoint &endpoint);

// The kernel's receive time of a packet (CLOCK_REALTIME, nanoseconds);
// nothing when it recorded none.
std::optional<std::uint64_t> kernelTimeNs(const Packet &packet);
// The TOS byte a packet arrived with; -1 when it recorded none.
int packetTos(const Packet &packet);

} // namespace vesk::cli
