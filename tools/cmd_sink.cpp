// SPDX-License-Identifier: MIT
// vesk sink: receives what vesk stream sends and reports, per stream run,
// datagrams, bytes, rate, loss, reordering, duplicates and jitter.
#include "commands.h"
#include "format.h"
#include "line_output.h"
#include "path_info.h"
#include "sink_stats.h"
#include "stream_stats.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace vesk::cli {

namespace {

constexpr const char *kHelp =
    "usage: vesk sink {PORT | --port P} [--group G [--iface A]]\n"
    "                 [--shared | --exclusive] [--once] [--interval S]\n"
    "                 [--idle MS] [--timeout S] [--max-runs N] "
    "[--no-coalesce]\n"
    "                 [--json]\n"
    "\n"
    "Receives the datagrams of vesk stream on PORT of every local address\n"
    "and reports each stream run (a run id from one sender) apart: received\n"
    "(duplicates included), bytes, rate (datagrams/s and Mbit/s of UDP\n"
    "payload; - over less than 10 ms of arrivals), lost (against the\n"
    "sender's total from the run's end datagrams, else up to the highest\n"
    "sequence number seen), out of order, duplicates, implausible (sequence\n"
    "numbers or send times that cannot belong to the run, left out of the\n"
    "other figures), the interarrival jitter of RFC 3550 (section 6.4.1) in\n"
    "ms, and the reads that brought the run (up to 64 datagrams each). Prints\n"
    "a short line per interval for each run with news (rate, loss, jitter;\n"
    "the rest with --json) and a summary per run when it ends (its end\n"
    "datagrams, idle for MS, or the sink ends). Datagrams that are not\n"
    "stream datagrams are ignored and counted by reason on standard error.\n"
    "Keeps listening for the next run until Ctrl-C (SIGINT/SIGTERM); with\n"
    "--once ends MS after the last stream datagram. Exit status 0 when\n"
    "stream datagrams arrived, 1 when none did or the network failed.\n"
    "After each summary, lines on what the network said: the arrival\n"
    "times used (the kernel's receive times where the system gives them,\n"
    "with the jitter by the sink's own clock beside them), least and mean\n"
    "transit, the TOS bytes and ECN field seen (ECN CE n), and how much of\n"
    "the loss this host's receive buffer dropped (the sink fell behind, not\n"
    "the path) and how much was lost before it; in JSON one object of event\n"
    "\"path\".\n"
    "\n"
    "  PORT, --port P, -p P  UDP port to receive on, 0..65535 (0 picks one)\n"
    "  --group G, -g  join multicast group G (224.0.0.0..239.255.255.255)\n"
    "  --iface A      join on the interface with IPv4 address A\n"
    "                 (default: the system chooses)\n"
    "  --shared       share PORT with other shared receivers of this user:\n"
    "                 each gets every group and broadcast datagram, unicast\n"
    "                 goes to one of them (by sender); the default with\n"
    "                 --group, so several sinks of a group can run\n"
    "  --exclusive    refuse to share PORT (the default without --group)\n"
    "  --once         end after the first run (and those beside it): MS\n"
    "                 after the last stream datagram\n"
    "  --interval S, -i  seconds between reports (or 500ms, 1m, ...),\n"
    "                 0.1..3600 (default 1)\n"
    "  --idle MS      summarise a run idle for MS milliseconds (or 2s, ...),\n"
    "                 and with --once end then, 1..86400000 (default 2000)\n"
    "  --timeout S    give up (status 1) when no stream datagram came in the\n"
    "                 first S seconds (or 500ms, ...), 0.001..86400 (default:\n"
    "                 wait)\n"
    "  --max-runs N   runs tracked at once, 1..1024 (default 64); when full,\n"
    "                 a new run takes the place of the run with the fewest\n"
    "                 datagrams if that has fewer than 8, else is refused\n"
    "  --no-coalesce  one datagram per read; by default the sink lets the\n"
    "                 system hand it up to 64 of a sender in one read\n"
    "                 (which vesk stream's batches make possible)\n"
    "  --json         one JSON object per line on standard output:\n"
    "                 {\"event\":\"interval\"|\"summary\",\"run\":\"<16 hex "
    "digits>\",\n"
    "                 "
    "\"from\":\"A:P\",\"received\":N,\"bytes\":N,\"rate\":R|null,\n"
    "                 \"mbits\":M|null,\"lost\":N,\"sent\":N|null,"
    "\"out_of_order\":N,\n"
    "                 \"duplicates\":N,\"implausible\":N,\"jitter_ms\":J,\n"
    "                 \"reads\":N,\"coalesced\":true|false};\n"
    "                 the start-up line goes to stderr\n";

// The last field says whether the option takes a value. Names are looked up as strings while
// parsing, so a renamed entry needs the same change there.
const std::vector<Option> kOptions = {
    {"group", 'g', true},      {"iface", 0, true},   {"interval", 'i', true},
    {"idle", 0, true},         {"timeout", 0, true}, {"max-runs", 0, true},
    {"json", 0, false},        {"shared", 0, false}, {"exclusive", 0, false},
    {"no-coalesce", 0, false}, {"port", 'p', true},  {"once", 0, false},
};

// Datagrams taken from the socket in one receive_batch call at most.
constexpr std::size_t kBatch = 64;
// About 2 ms of 1400-byte datagrams at 20 Gbit/s, several thousand small
// ones read one at a time: a sink that misses its processor for a moment
// loses nothing.
constexpr int kReceiveBuffer = 4 * 1024 * 1024;

// Sink keeps a reference to this, so it must outlive the sink. An empty timeout means waiting
// without limit for the first stream datagram.
struct SinkOptions {
  std::uint16_t port = 0;
  std::optional<Ipv4> group;
  Ipv4 iface = Ipv4::any();
  Clock::duration interval = std::chrono::seconds(1);
  std::chrono::milliseconds idle{2000};
  std::optional<Clock::duration> timeout;
  std::size_t maxRuns = 64;
  bool once = false;
  bool coalesce = true;
  bool json = false;
  PortUse portUse = PortUse::exclusive;
};

// Values may have fractions, such as 0.1 seconds; the cast drops what is finer than a tick of
// Clock.
Clock::duration secondsOption(const std::string &text, const char *what,
                              double min, double max) {
  return std::chrono::duration_cast<Clock::duration>(
      parseDuration(text, what, DurationUnit::Seconds, min, max));
}

SinkOptions parseSinkOptions(const ParsedArgs &parsed) {
  SinkOptions o;
  o.port = receiverPort(parsed, std::nullopt);
  GroupChoice choice = parseGroupChoice(parsed);
  o.group = choice.group;
  o.iface = choice.iface;
  // Must follow the group choice: whether the port is shared by default depends on a group being
  // given.
  o.portUse = portUseOption(parsed, o.group.has_value());
  if (auto i = parsed.value("interval"))
    o.interval = secondsOption(*i, "--interval", 0.1, 3600);
  o.idle = std::chrono::milliseconds(
      millisecondsOption(parsed, "idle", "--idle", 2000, 1, 86'400'000));
  if (auto t = parsed.value("timeout"))
    o.timeout = secondsOption(*t, "--timeout", 0.001, 86'400);
  o.maxRuns = static_cast<std::size_t>(
      integerOption(parsed, "max-runs", "--max-runs", 64, 1, 1024));
  o.once = parsed.has("once");
  o.coalesce = !parsed.has("no-coalesce");
  o.json = parsed.has("json");
  return o;
}

// A run that ended with missing datagrams waits this long (or the idle
// time, if shorter) for late ones before its summary.
constexpr Clock::duration kEndLinger = std::chrono::seconds(1);

// Receives in batches and passes the datagrams to the run table, which sorts them into runs and
// calls back into report with finished figures; report formats them for the line output.
// Everything shown here runs from the one loop in run, so timers and reports are handled between
// batches.
class Sink {
public:
  // The table's linger is the shorter of one second and the idle time: 1 s with the default of
  // 2000 ms, 500 ms with --idle 500. The callback holds this, so a Sink must stay at the address
  // where it was built.
  explicit Sink(const SinkOptions &o)
      : o_(o), endpoint_(openEndpoint(o.port, o.portUse)),
        table_(
            {o.maxRuns, o.idle, std::min<Clock::duration>(kEndLinger, o.idle)},
            [this](const RunReport &r) { report(r); }) {
    coalescing_ = chooseCoalescing(endpoint_, o.coalesce, "sink");
    requestReceiveBuffer(endpoint_, kReceiveBuffer);
    // Kernel receive times: jitter that the sink's own scheduling does not
    // blur. Without them the sink's clock on reading stands in.
    (void)askReceiveInfo(endpoint_, VESK_INFO_TIME | VESK_INFO_TOS);
    // The base for the drops reported at the end, taken before the group is joined. It stays empty
    // where no count can be had, and the drop message is then left out.
    dropsAtOpen_ = receiveDrops(endpoint_);
    if (dropsAtOpen_)
      table_.noteDrops(*dropsAtOpen_);
    if (o.group)
      membership_.emplace(endpoint_, *o.group, o.iface);
    // Packets are allocated once and received into again and again.
    for (std::size_t i = 0; i < kBatch; ++i) {
      auto packet = Packet::allocate();
      // A partly filled set of packets is not accepted: one failed allocation ends the start-up.
      if (!packet)
        throw NetworkError("cannot allocate packets: " +
                           packet.error().message());
      packets_.push_back(std::move(*packet));
    }
  }

  // A turn checks the end conditions, retires runs, reports if due and then receives one batch.
  // The single now taken at its top is used for all of these, so they agree on what is due.
  int run() {
    announce();
    auto started = Clock::now();
    while (!stopRequested()) {
      auto now = Clock::now();
      // Empty until a datagram has been counted, so --once does not end the sink before the first
      // run has begun.
      if (auto last = table_.lastCounted();
          o_.once && last && now - *last >= o_.idle)
        break;
      // Applies just until the first counted datagram; after that --timeout has no effect.
      if (!table_.anyCounted() && o_.timeout && now - started >= *o_.timeout) {
        timedOut_ = true;
        break;
      }
      table_.expire(now);
      if (nextReport_ && now >= *nextReport_)
        reportIntervals(now);
      receiveBatch(waitFrom(now));
    }
    // Read before finish, so that the last summaries can take the final drop count into account.
    dropsAtEnd_ = receiveDrops(endpoint_);
    if (dropsAtEnd_)
      table_.noteDrops(*dropsAtEnd_);
    // Brings out the remaining summaries through report, so it has to come before the output is
    // finished.
    table_.finish();
    // Precedes finalStatus, which reads the number of lines the output had to drop.
    output_.finish(kTotalsBudget);
    return finalStatus();
  }

private:
  void announce() {
    std::string where =
        "sink on 0.0.0.0:" + std::to_string(boundPort(endpoint_));
    if (o_.group) {
      where += ", group " + o_.group->to_string();
      if (o_.iface != Ipv4::any())
        where += " on " + o_.iface.to_string();
    }
    if (o_.json) // standard output holds JSON only
      std::fprintf(stderr, "%s\n", where.c_str());
    else
      output_.keep(where);
  }

  // Taken by value because the coalescing state is filled in here: it belongs to the endpoint, and
  // the sink adds it before formatting.
  void report(RunReport r) {
    r.coalesced = coalescing_;
    std::string line = formatReport(r, o_.json);
    // Interval reports end here; the lines about the path follow summaries only.
    if (r.event != RunReport::Event::Summary) {
      output_.line(line);
      return;
    }
    output_.keep(line);
    for (const auto &more : formatPathReport(r, o_.json))
      output_.keep(more);
  }

  // The wait for the next batch: up to the next report or the idle end
  // (--once), in slices short enough to notice a stop request; a run idle
  // that long is summarised within a slice.
  std::chrono::milliseconds waitFrom(Clock::time_point now) const {
    // The longest wait, so that a stop request and expired runs are noticed even when nothing
    // arrives; the two conditions below can only shorten it.
    auto until = now + kWaitSlice;
    if (nextReport_)
      until = std::min(until, *nextReport_);
    if (auto last = table_.lastCounted(); o_.once && last)
      until = std::min(until, *last + o_.idle);
    // Rounded up, since cutting 0.4 ms down to 0 would make the loop spin until the moment had
    // come; it waits 1 ms instead. The clamp turns a moment already past into a wait of zero
    // rather than a negative one.
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(until - now),
                    std::chrono::milliseconds::zero());
  }

  // Hands each datagram of a batch to the table; the table alone decides
  // what it is.
  void receiveBatch(std::chrono::milliseconds wait) {
    // Fills packets from the front; just the first *got entries are new, the rest still hold older
    // datagrams.
    auto got = endpoint_.receive_batch(packets_, wait);
    if (!got) {
      // Nothing arrived or a signal came in: both are normal, and the loop in run checks for a
      // stop request next.
      if (isTimeOut(got.error()) || got.error() == std::errc::interrupted)
        return;
      throw NetworkError("receive failed: " + got.error().message());
    }
    // Two clocks for two purposes: wall time stands in for kernel receive times, while Clock
    // drives idle times and intervals. Both are read once per batch, so without kernel times the
    // datagrams of a batch share one arrival time.
    std::uint64_t arrivalNs = realtimeNs();
    auto now = Clock::now();
    // Incremented once per batch and not per datagram; the datagrams of a batch carry the same
    // number, which lets the table tell how many reads brought a run.
    ++reads_;
    for (std::size_t i = 0; i < *got; ++i) {
      const Packet &packet = packets_[i];
      auto from = packet.sender();
      if (!from)
        continue; // every received packet has one
      auto kernel = kernelTimeNs(packet);
      Arrival a{packet.contents(),
                {from->ip().host_order(), from->port()},
                kernel.value_or(arrivalNs),
                now,
                reads_};
      // Tells the table which clock the arrival time came from; readNs keeps the sink's own time
      // beside it, so jitter can be worked out by both.
      a.kernelTime = kernel.has_value();
      a.readNs = arrivalNs;
      a.tos = packetTos(packet);
      table_.take(a);
    }
    // After the batch: a run that starts in it counts the drops from the
    // count before it, those that overflowed while the sink was away.
    if (auto drops = receiveDrops(endpoint_))
      table_.noteDrops(*drops);
    // Until a stream datagram counts, nextReport_ stays empty and no interval report falls due.
    if (!nextReport_ && table_.anyCounted())
      nextReport_ = now + o_.interval; // intervals count from the first
  }

  // Expects nextReport_ to be set, which run checks before calling.
  void reportIntervals(Clock::time_point now) {
    table_.reportIntervals(now);
    *nextReport_ += o_.interval;
    // Adding to the planned time keeps the rhythm: a report due at 5.0 s but made at 5.3 s is
    // followed by one at 6.0 s. Made at 7.2 s, the next would already be past, so it moves to 8.2
    // s and the missed ones are not made up in a burst.
    if (*nextReport_ <= now) // fell behind (a stalled machine): skip ahead
      nextReport_ = now + o_.interval;
  }

  // Silent for a count of zero, so finalStatus can call it for each reason without testing first.
  static void note(long long n, const char *singular, const char *plural,
                   const char *why) {
    if (n > 0)
      std::fprintf(stderr, "vesk sink: %s %s\n",
                   counted(n, singular, plural).c_str(), why);
  }

  // Notes go to standard error, which leaves standard output to the reports. Ignored datagrams do
  // not affect the status; what decides it is whether a stream datagram was counted.
  int finalStatus() const {
    const SinkCounters &c = table_.counters();
    note(c.tooShort, "datagram", "datagrams",
         "ignored: too short for a stream header");
    note(c.wrongMagic, "datagram", "datagrams", "ignored: wrong magic number");
    note(c.unknownVersion, "datagram", "datagrams",
         "ignored: unknown format version");
    note(c.refused, "datagram", "datagrams",
         "ignored: runs refused (run table full)");
    note(c.afterSummary, "datagram", "datagrams",
         "ignored: after its run's summary");
    note(c.implausible, "datagram", "datagrams",
         "left out: implausible sequence number or send time");
    note(c.runsDisplaced, "run", "runs",
         "displaced (run table full; summarised when of more than one "
         "datagram)");
    noteReceiveDrops();
    if (output_.dropped() > 0)
      std::fprintf(
          stderr, "vesk sink: %s not written (output stalled)\n",
          counted(output_.dropped(), "report line", "report lines").c_str());
    // Tested before the general case, which would be true as well: a time-out happens only while
    // nothing has been counted, and this message is the more exact one.
    if (timedOut_) {
      std::fprintf(stderr,
                   "vesk sink: no stream datagram in %g s (--timeout), giving "
                   "up\n",
                   std::chrono::duration<double>(*o_.timeout).count());
      return kExitNetwork;
    }
    if (!table_.anyCounted()) {
      std::fprintf(stderr, "vesk sink: no stream datagram received\n");
      return kExitNetwork;
    }
    return kExitOk;
  }

  // The sink's own loss, apart from the path's: what this host's receive
  // buffer dropped while it ran.
  void noteReceiveDrops() const {
    // Both counts are needed, as the absolute number says nothing about this run of the sink.
    if (!dropsAtEnd_ || !dropsAtOpen_)
      return;
    // Cut to 32 bits so that the difference survives a 32-bit counter wrapping round: from
    // 4294967290 at the start to 4 at the end gives 10.
    auto dropped = static_cast<std::uint32_t>(*dropsAtEnd_ - *dropsAtOpen_);
    if (dropped == 0)
      return;
    // A coalescing endpoint's buffer drops a coalesced read whole and
    // counts it once.
    const std::string what =
        coalescing_ ? counted(dropped, "coalesced read", "coalesced reads") +
                          " (up to 64 datagrams each)"
                    : counted(dropped, "datagram", "datagrams");
    std::fprintf(stderr,
                 "vesk sink: this host's receive buffer dropped %s: the "
                 "sink did not keep up; that loss is not the path's\n",
                 what.c_str());
  }

  // The order of the members matters: they are destroyed from the last up, so the table goes
  // before the output its callback writes to, and the group membership before the endpoint it was
  // made on.
  const SinkOptions &o_;
  LineOutput output_;
  Endpoint endpoint_;
  std::optional<GroupMembership> membership_;
  std::vector<Packet> packets_;
  RunTable table_;
  // Empty until the first counted datagram, then the time the next interval report is due.
  std::optional<Clock::time_point> nextReport_;
  bool timedOut_ = false;
  bool coalescing_ = false;
  std::uint64_t reads_ = 0;
  std::optional<std::uint64_t> dropsAtOpen_, dropsAtEnd_;
};

} // namespace

// Errors thrown while parsing, opening or receiving are not caught here and pass to the caller.
// The options are declared before the sink, which refers to them until it is destroyed.
int runSink(const Args &args) {
  ParsedArgs parsed = parseArgs(args, kOptions);
  if (parsed.help) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  SinkOptions o = parseSinkOptions(parsed);
  installStopHandlers();
  Sink sink(o);
  return sink.run();
}

} // namespace vesk::cli
