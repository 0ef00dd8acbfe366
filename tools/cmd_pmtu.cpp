// SPDX-License-Identifier: MIT
// vesk pmtu: path MTU discovery against a UDP echo server, with
// don't-fragment probes, the errors the routers send back and the echoes.
#include "commands.h"
#include "format.h"
#include "path_info.h"
#include "pmtu_search.h"

#include <cerrno>
#include <cstdio>
#include <random>

namespace vesk::cli {

namespace {

// The ranges and defaults in this text are typed by hand, so a change to PmtuOptions or to the
// bounds in parsePmtuOptions has to be repeated here.
constexpr const char *kHelp =
    "usage: vesk pmtu ADDRESS:PORT [-W TIMEOUT_MS] [--tries N] [--max SIZE]\n"
    "\n"
    "Finds the largest UDP payload that reaches an echo server (vesk echo,\n"
    "or any that sends each datagram back) whole: sends probes with the\n"
    "don't-fragment bit, one at a time, and reads what comes back, the echo\n"
    "or an ICMP error. A router whose next link is too small answers\n"
    "\"fragmentation needed\" with that link's MTU, and the next probe has\n"
    "just that size; a probe that vanishes without a word is tried again,\n"
    "then the sizes are halved. Prints a line per probe, then the largest\n"
    "payload that crosses, the path MTU it makes (payload + 28 bytes of\n"
    "IPv4 and UDP headers) and where the limit lies: the router that\n"
    "reported it, this host, a silent drop, or none up to the largest\n"
    "size probed. The first probe is the smallest, to see that the echo\n"
    "answers at all. Exit status 0 when a size was found, 1 when nothing\n"
    "echoed or an error other than fragmentation needed came back (port\n"
    "unreachable: nothing listens there).\n"
    "\n"
    "  -W TIMEOUT_MS, --timeout TIMEOUT_MS  how long to wait for each\n"
    "                  probe's answer in ms (or 2s, ...), 1..60000 (default\n"
    "                  500)\n"
    "  --tries N       probes of one size before it counts as vanished,\n"
    "                  1..10 (default 3)\n"
    "  --max SIZE      the largest payload to probe, 8..1472 (default 1472,\n"
    "                  the most one datagram of the library carries)\n";

// The last field of an entry says that the option takes a value. The long names are the keys
// parsePmtuOptions looks up, so both places must spell them alike.
const std::vector<Option> kOptions = {
    {"timeout", 'W', true},
    {"tries", 0, true},
    {"max", 0, true},
};

// Every probe starts with the run's identifier and its sequence number,
// big-endian, so that a late echo of an earlier probe, or someone else's
// datagram, is not taken for the answer.
constexpr int kProbeHeader = 8;
// Each size is probed once or a few times, and each answer halves what is
// left at worst: a bound far above any real search.
constexpr int kMaxProbes = 64;
// Queued errors are looked at this often while an echo is awaited.
constexpr std::chrono::milliseconds kErrorCheck{10};

struct PmtuOptions {
  Address dest;
  std::chrono::milliseconds timeout{500};
  int tries = 3;
  int largest = 1472;
};

// The initial values of PmtuOptions are passed in as the defaults, so they stand in one place and
// an option left out keeps them.
PmtuOptions parsePmtuOptions(const ParsedArgs &parsed) {
  expectPositionals(parsed, 1, "ADDRESS:PORT");
  PmtuOptions o;
  o.dest = parseDestination(parsed.positionals[0]);
  o.timeout = std::chrono::milliseconds(
      millisecondsOption(parsed, "timeout", "-W", o.timeout.count(), 1, 60'000));
  o.tries = static_cast<int>(
      integerOption(parsed, "tries", "--tries", o.tries, 1, 10));
  // The lower bound is what keeps the header writes in bounds: probe_ gets exactly this many
  // bytes, and the run identifier and sequence number fill the first eight of them.
  o.largest = static_cast<int>(
      integerOption(parsed, "max", "--max", o.largest, kProbeHeader,
                    static_cast<long long>(payload_capacity)));
  return o;
}

// Shifts by 24, 16, 8 and 0 bring one byte at a time to the low end, and the cast cuts off the
// rest: 0x01020304 is stored as 01 02 03 04. Needs four writable bytes at the pointer.
void putBigEndian(std::byte *at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<std::byte>(value >> (24 - 8 * i));
}

// The inverse of putBigEndian, reading four bytes with the highest first. It checks no length, so
// isEcho compares the datagram's length before calling it.
std::uint32_t getBigEndian(const std::byte *at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value = value << 8 | std::to_integer<std::uint32_t>(at[i]);
  return value;
}

// What became of one probe size.
struct Outcome {
  // Silent is the default, so the bare {} that probeOnce and probeSize return means that no answer
  // came.
  enum class Kind { Echoed, Report, Silent } kind = Kind::Silent;
  // Set for Echoed; the other kinds leave it at 0.
  double rttMs = 0;
  NetworkReport report; // Kind::Report
};

// One discovery run over a connected endpoint. PmtuSearch picks the sizes, probeSize repeats a
// silent one, probeOnce sends and waits, and apply turns the outcome into the search's next step.
// One probe is in flight at a time, which is why a single buffer and a single current sequence
// number are enough.
class PmtuRun {
public:
  // Any setup step that fails throws NetworkError, so a constructed run has its destination, the
  // don't-fragment bit and error reporting in place. The buffer is allocated once at the largest
  // size, and smaller probes send a prefix of it.
  explicit PmtuRun(const PmtuOptions &o)
      : o_(o), endpoint_(openEndpoint(0)),
        runId_(static_cast<std::uint32_t>(std::random_device{}())),
        probe_(static_cast<std::size_t>(o.largest)) {
    if (auto error = endpoint_.connect(o.dest))
      throw NetworkError("cannot set destination " + destination() + ": " +
                         error.message());
    if (auto error = setDontFragment(endpoint_, true))
      throw NetworkError("cannot set the don't-fragment bit: " +
                         error.message());
    if (auto error = askReceiveInfo(endpoint_, VESK_INFO_ERRORS))
      throw NetworkError("cannot read ICMP errors here: " + error.message());
    // Filler after the header: the index modulo 256, so byte 255 holds 255 and byte 256 holds 0.
    // isEcho does not compare these bytes.
    for (std::size_t i = kProbeHeader; i < probe_.size(); ++i)
      probe_[i] = static_cast<std::byte>(i);
    // The identifier stays the same for the whole run, so it is written once; probeOnce rewrites
    // the sequence number behind it.
    putBigEndian(probe_.data(), runId_);
  }

  // The loop ends when the search has no further size, after kMaxProbes sizes, or on a stop
  // request, and in these cases conclude reports what was found so far. The bound counts sizes,
  // not datagrams: with 10 tries it allows up to 640 sends.
  int run() {
    std::printf("pmtu %s: don't-fragment probes of %d to %d payload bytes\n",
                destination().c_str(), kProbeHeader, o_.largest);
    PmtuSearch search(kProbeHeader, o_.largest);
    for (int n = 0; n < kMaxProbes && !stopRequested(); ++n) {
      auto size = search.next();
      if (!size)
        break;
      Outcome out = probeSize(*size);
      if (!apply(search, *size, out))
        return kExitNetwork;
    }
    return conclude(search);
  }

private:
  std::string destination() const { return o_.dest.to_string(); }

  // Feeds one outcome to the search and prints its line; false when the
  // run cannot go on.
  bool apply(PmtuSearch &search, int size, const Outcome &out) {
    switch (out.kind) {
    case Outcome::Kind::Echoed:
      std::printf("  %d bytes: echoed in %s ms\n", size,
                  formatMs(out.rttMs).c_str());
      search.echoed(size);
      return true;
    case Outcome::Kind::Silent:
      std::printf("  %d bytes: no answer (%s of %lld ms)\n", size,
                  counted(o_.tries, "try", "tries").c_str(),
                  static_cast<long long>(o_.timeout.count()));
      search.silent(size);
      return true;
    case Outcome::Kind::Report:
      break;
    }
    const NetworkReport &r = out.report;
    std::printf("  %d bytes: %s\n", size, reportText(r).c_str());
    // The router's MTU is handed on even when it is 0, which limitText later words as a report
    // without an MTU.
    if (isFragmentationNeeded(r)) {
      search.routerLimit(size, r.reporter, static_cast<int>(r.mtu));
      return true;
    }
    // EMSGSIZE without an ICMP message behind it is this host's own refusal to send, as built by
    // localTooBig, so the limit is booked to the host and not to a router.
    if (!r.fromIcmp && r.error == EMSGSIZE) {
      search.hostLimit(size, static_cast<int>(r.mtu));
      return true;
    }
    // From here on the error has nothing to do with size and a smaller probe would not help. The
    // two branches differ in wording alone; both end the run with the network exit status.
    if (isPortUnreachable(r))
      std::fprintf(stderr,
                   "vesk pmtu: nothing listens on %s; pmtu needs a UDP echo "
                   "server there (vesk echo)\n",
                   destination().c_str());
    else
      std::fprintf(stderr, "vesk pmtu: %s cannot be reached: %s\n",
                   destination().c_str(), reportText(r).c_str());
    return false;
  }

  int conclude(const PmtuSearch &search) {
    // Empty when no size was echoed, not even the smallest; then there is no payload to report.
    auto largest = search.largestEchoed();
    if (!largest) {
      std::fprintf(stderr,
                   "vesk pmtu: no echo from %s (is an echo server there?)\n",
                   destination().c_str());
      return kExitNetwork;
    }
    // With 1472 bytes echoed and 28 bytes of headers this prints a path MTU of 1500.
    std::printf("largest payload that crosses: %d bytes (path MTU %d)\n",
                *largest, *largest + kUdpIpv4Overhead);
    std::printf("limit: %s\n", limitText(search.limit(), *largest).c_str());
    return kExitOk;
  }

  std::string limitText(const PmtuLimit &l, int largest) const {
    switch (l.kind) {
    case PmtuLimit::Kind::Router:
      // The report is put together on the spot so that reporterText can word the router's address
      // as it does for a live report.
      return "at " + reporterText({0, l.reporter, 0, 0, 0, true}) +
             (l.mtu > 0 ? ", which said MTU " + std::to_string(l.mtu)
                        : ", which said fragmentation needed without an MTU");
    case PmtuLimit::Kind::ThisHost:
      // The system's path MTU is its interface's, or what a router
      // reported to an earlier send (kept for some minutes).
      return "at this host" +
             (l.mtu > 0 ? ", whose path MTU to " + destination() + " is " +
                              std::to_string(l.mtu) +
                              " (its interface's, or a router's earlier "
                              "report)"
                        : std::string());
    case PmtuLimit::Kind::Silent:
      return "unreported: " + std::to_string(l.size) +
             " bytes vanished without an ICMP message (a link drops larger "
             "datagrams silently, or the errors are filtered)";
    case PmtuLimit::Kind::None:
      break;
    }
    return "none up to " + std::to_string(largest) +
           " bytes, the largest probed";
  }

  // Silence alone is worth another try; an echo or an error settles the size at once. With the
  // defaults a size that vanishes costs 3 tries of 500 ms, 1.5 seconds.
  Outcome probeSize(int size) {
    for (int attempt = 0; attempt < o_.tries && !stopRequested(); ++attempt) {
      Outcome out = probeOnce(size);
      if (out.kind != Outcome::Kind::Silent)
        return out;
    }
    return {};
  }

  Outcome probeOnce(int size) {
    discardReports(endpoint_); // what earlier probes caused
    // Incremented before it is written, so the first probe carries 1. A repeat of the same size
    // gets a new number too, and a late echo of the first try cannot pass for the second.
    putBigEndian(probe_.data() + 4, ++seq_);
    // Taken before the send, so the round trip and the time-out both include the time spent in the
    // send call.
    auto sentAt = Clock::now();
    auto sent =
        endpoint_.send(std::span(probe_).first(static_cast<std::size_t>(size)));
    if (!sent) {
      // The queued report is asked for first because it can name the router; a bare message_size
      // error tells no more than that this host refused the size.
      if (auto r = reportAfter(sent.error()))
        return {Outcome::Kind::Report, 0, *r};
      if (sent.error() == std::errc::message_size)
        return {Outcome::Kind::Report, 0, localTooBig()};
      return {}; // a passing shortage: the probe counts as one try
    }
    auto deadline = sentAt + o_.timeout;
    while (Clock::now() < deadline && !stopRequested()) {
      // Looked at before each receive, so an error that is already queued ends the wait without
      // another slice.
      if (auto r = nextReport(endpoint_))
        return {Outcome::Kind::Report, 0, *r};
      // The wait is cut into slices of kErrorCheck, since a report may be queued while the receive
      // is waiting. A 500 ms time-out thus takes about 50 turns.
      auto got = receiveUntil(endpoint_,
                              std::min(deadline, Clock::now() + kErrorCheck));
      if (got) {
        if (isEcho(*got, size))
          return {
              Outcome::Kind::Echoed,
              std::chrono::duration<double, std::milli>(Clock::now() - sentAt)
                  .count(),
              {}};
        // Some other datagram, such as a late echo: the wait goes on towards the same deadline, so
        // strays cannot prolong it.
        continue;
      }
      // The slice ran out, not the probe; the loop condition decides whether time is left.
      if (isTimeOut(got.error()))
        continue;
      if (auto r = reportAfter(got.error()))
        return {Outcome::Kind::Report, 0, *r};
    }
    return {};
  }

  // A send or receive failed with the error an ICMP message left on the
  // socket: the queued report says who sent it and why. Without one (a
  // system that queues none), the error number alone.
  std::optional<NetworkReport> reportAfter(std::error_code error) {
    if (auto r = nextReport(endpoint_))
      return r;
    if (error == std::errc::connection_refused) {
      NetworkReport r;
      r.error = ECONNREFUSED;
      // A port unreachable comes from the destination host itself, so its address can be filled in
      // without a report.
      r.reporter = o_.dest.ip().network_order();
      return r;
    }
    // Any router on the way, or this host, may have raised these, so no reporter is set.
    if (error == std::errc::host_unreachable ||
        error == std::errc::network_unreachable) {
      NetworkReport r;
      r.error = error.value();
      return r;
    }
    return std::nullopt;
  }

  // This host refused the send: its path MTU to the peer is smaller.
  NetworkReport localTooBig() {
    NetworkReport r;
    r.error = EMSGSIZE;
    // 0 stands for an unknown path MTU; limitText then leaves the figure out.
    r.mtu = static_cast<std::uint32_t>(pathMtu(endpoint_).value_or(0));
    return r;
  }

  // The length test comes first and guards the two reads after it: size is at least kProbeHeader,
  // so a datagram of that length holds both numbers. It also rejects an echo that came back cut
  // short.
  bool isEcho(const Received &d, int size) const {
    auto bytes = d.packet.contents();
    return d.packet.datagram_length() == static_cast<std::size_t>(size) &&
           getBigEndian(bytes.data()) == runId_ &&
           getBigEndian(bytes.data() + 4) == seq_;
  }

  // A reference, so the options must outlive the run; runPmtu declares them before it.
  const PmtuOptions &o_;
  Endpoint endpoint_;
  std::uint32_t runId_;
  std::uint32_t seq_ = 0;
  std::vector<std::byte> probe_;
};

} // namespace

// UsageError and NetworkError are not caught here and pass to the caller. The stop handlers go in
// before the endpoint is opened, so stopRequested has its signals from the first probe on.
int runPmtu(const Args &args) {
  ParsedArgs parsed = parseArgs(args, kOptions);
  if (parsed.help) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  PmtuOptions o = parsePmtuOptions(parsed);
  installStopHandlers();
  PmtuRun run(o);
  return run.run();
}

} // namespace vesk::cli
