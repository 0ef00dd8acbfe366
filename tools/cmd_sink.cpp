// SPDX-License-Identifier: MIT
// vesk sink: receives what vesk stream sends and reports, per stream run,
// datagrams, bytes, rate, loss, reordering, duplicates and jitter.
#include "commands.h"
#include "line_output.h"
#include "stream_stats.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

namespace vesk::cli {

namespace {

constexpr const char *kHelp =
    "usage: vesk sink PORT [--group G [--iface A]] [--interval S] [--idle MS]\n"
    "                 [--json]\n"
    "\n"
    "Receives the datagrams of vesk stream on PORT of every local address\n"
    "and reports each stream run (a run id from one sender) apart: received\n"
    "(duplicates included), bytes, rate, lost (the sequence numbers up to\n"
    "the highest seen that never came), out of order (first copies that\n"
    "came after a higher sequence number), duplicates, and the interarrival\n"
    "jitter of RFC 3550 (section 6.4.1) in ms, from the send times in the\n"
    "datagrams and the arrival times here. Prints a line per interval (the\n"
    "run so far; rate over the interval) and a summary per run at the end.\n"
    "Waits for the first datagram as long as it takes; ends MS after the\n"
    "last one, or on Ctrl-C (SIGINT/SIGTERM). Exit status 0 when stream\n"
    "datagrams arrived, 1 when none did or the network failed.\n"
    "\n"
    "  --group G, -g  join multicast group G (224.0.0.0..239.255.255.255)\n"
    "  --iface A      join on the interface with IPv4 address A\n"
    "                 (default: the system chooses)\n"
    "  --interval S, -i  seconds between reports, 0.1..3600 (default 1)\n"
    "  --idle MS      end MS milliseconds after the last datagram,\n"
    "                 1..86400000 (default 2000)\n"
    "  --json         one JSON object per line on standard output:\n"
    "                 {\"event\":\"interval\"|\"summary\",\"run\":\"<8 hex "
    "digits>\",\n"
    "                 \"from\":\"A:P\",\"received\":N,\"bytes\":N,\"rate\":R,\n"
    "                 \"lost\":N,\"out_of_order\":N,\"duplicates\":N,\n"
    "                 \"jitter_ms\":J}; the start-up line goes to stderr\n";

const std::vector<Option> kOptions = {
    {"group", 'g', true}, {"iface", 0, true}, {"interval", 'i', true},
    {"idle", 0, true},    {"json", 0, false},
};

// Datagrams taken from the socket in one receive_batch call at most.
constexpr std::size_t kBatch = 64;

struct SinkOptions {
  std::uint16_t port = 0;
  std::optional<Ipv4> group;
  Ipv4 iface = Ipv4::any();
  Clock::duration interval = std::chrono::seconds(1);
  std::chrono::milliseconds idle{2000};
  bool json = false;
};

SinkOptions parseSinkOptions(const ParsedArgs &parsed) {
  expectPositionals(parsed, 1, "PORT");
  SinkOptions o;
  o.port = parsePort(parsed.positionals[0], "port");
  GroupChoice choice = parseGroupChoice(parsed);
  o.group = choice.group;
  o.iface = choice.iface;
  if (auto i = parsed.value("interval"))
    o.interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(
            parseDecimal(*i, "--interval", 0.1, 3600)));
  o.idle = std::chrono::milliseconds(
      integerOption(parsed, "idle", "--idle", 2000, 1, 86'400'000));
  o.json = parsed.has("json");
  return o;
}

// One stream run: a run id from one sender.
struct RunKey {
  std::uint32_t run;
  std::uint32_t ip;
  std::uint16_t port;
  friend auto operator<=>(const RunKey &, const RunKey &) = default;
};

struct Run {
  std::uint32_t id = 0;
  Address from;
  StreamRunStats stats;
  Clock::time_point first{}, last{};
  long long receivedAtLastReport = 0;
};

// What a report line shows; the same fields in text and JSON.
struct Figures {
  const char *event;
  double rate;
};

std::string hex8(std::uint32_t value) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", value);
  return buf;
}

std::string reportLine(const Run &r, const Figures &f, bool json) {
  const StreamRunStats &s = r.stats;
  char buf[512];
  if (json) {
    std::snprintf(buf, sizeof buf,
                  "{\"event\":\"%s\",\"run\":\"%s\",\"from\":\"%s\","
                  "\"received\":%lld,\"bytes\":%lld,\"rate\":%.1f,"
                  "\"lost\":%lld,\"out_of_order\":%lld,\"duplicates\":%lld,"
                  "\"jitter_ms\":%.3f}",
                  f.event, hex8(r.id).c_str(), r.from.to_string().c_str(),
                  s.received(), s.bytes(), f.rate, s.lost(), s.outOfOrder(),
                  s.duplicates(), s.jitterMs());
  } else {
    double expected = static_cast<double>(s.expected());
    double lostPct =
        expected > 0 ? 100.0 * static_cast<double>(s.lost()) / expected : 0;
    std::snprintf(buf, sizeof buf,
                  "%-8s run %s from %s: received %lld, bytes %lld, rate "
                  "%.1f/s, lost %lld (%.1f%%), out of order %lld, "
                  "duplicates %lld, jitter %.3f ms",
                  f.event, hex8(r.id).c_str(), r.from.to_string().c_str(),
                  s.received(), s.bytes(), f.rate, s.lost(), lostPct,
                  s.outOfOrder(), s.duplicates(), s.jitterMs());
  }
  return buf;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

class Sink {
public:
  explicit Sink(const SinkOptions &o) : o_(o), endpoint_(openEndpoint(o.port)) {
    if (o.group)
      membership_.emplace(endpoint_, *o.group, o.iface);
    // Packets are allocated once and received into again and again.
    for (std::size_t i = 0; i < kBatch; ++i) {
      auto packet = Packet::allocate();
      if (!packet)
        throw NetworkError("cannot allocate packets: " +
                           packet.error().message());
      packets_.push_back(std::move(*packet));
    }
  }

  int run() {
    announce();
    while (!stopRequested()) {
      auto now = Clock::now();
      if (!runs_.empty() && now - lastArrival_ >= o_.idle)
        break;
      if (!runs_.empty() && now >= nextReport_)
        reportIntervals(now);
      receiveBatch(waitFrom(now));
    }
    for (const auto &[key, r] : runs_)
      output_.keep(reportLine(r, {"summary", summaryRate(r)}, o_.json));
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

  // The wait for the next batch: up to the next report or the idle end,
  // in slices short enough to notice a stop request.
  std::chrono::milliseconds waitFrom(Clock::time_point now) const {
    auto until = now + kWaitSlice;
    if (!runs_.empty())
      until = std::min({until, nextReport_, lastArrival_ + o_.idle});
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(until - now),
                    std::chrono::milliseconds::zero());
  }

  void receiveBatch(std::chrono::milliseconds wait) {
    auto got = endpoint_.receive_batch(packets_, wait);
    if (!got) {
      if (isTimeOut(got.error()) || got.error() == std::errc::interrupted)
        return;
      throw NetworkError("receive failed: " + got.error().message());
    }
    std::uint64_t arrivalNs = realtimeNs();
    auto now = Clock::now();
    for (std::size_t i = 0; i < *got; ++i)
      take(packets_[i], arrivalNs, now);
  }

  void take(const Packet &packet, std::uint64_t arrivalNs,
            Clock::time_point now) {
    auto header = readStreamHeader(packet.contents());
    auto from = packet.sender();
    if (!header || !from) {
      ++ignored_;
      return;
    }
    if (runs_.empty())
      nextReport_ = now + o_.interval; // intervals count from the first
    lastArrival_ = now;
    RunKey key{header->run, from->ip().host_order(), from->port()};
    auto [it, isNew] = runs_.try_emplace(key);
    Run &r = it->second;
    if (isNew) {
      r.id = header->run;
      r.from = *from;
      r.first = now;
    }
    r.last = now;
    r.stats.arrive(header->seq, header->sentNs, arrivalNs,
                   packet.size().value_or(0));
  }

  void reportIntervals(Clock::time_point now) {
    double elapsed = seconds(now - lastReport_.value_or(now - o_.interval));
    for (auto &[key, r] : runs_) {
      long long fresh = r.stats.received() - r.receivedAtLastReport;
      if (fresh == 0)
        continue; // quiet runs have their say in the summary
      r.receivedAtLastReport = r.stats.received();
      double rate = elapsed > 0 ? static_cast<double>(fresh) / elapsed : 0;
      output_.line(reportLine(r, {"interval", rate}, o_.json));
    }
    lastReport_ = now;
    nextReport_ += o_.interval;
    if (nextReport_ <= now) // fell behind (a stalled machine): skip ahead
      nextReport_ = now + o_.interval;
  }

  static double summaryRate(const Run &r) {
    double span = seconds(r.last - r.first);
    long long n = r.stats.received();
    return n > 1 && span > 0 ? static_cast<double>(n - 1) / span : 0;
  }

  int finalStatus() const {
    if (ignored_ > 0)
      std::fprintf(stderr,
                   "vesk sink: %lld datagrams too short for a stream header "
                   "ignored\n",
                   ignored_);
    if (output_.dropped() > 0)
      std::fprintf(stderr,
                   "vesk sink: %lld report lines not written "
                   "(output stalled)\n",
                   output_.dropped());
    if (runs_.empty()) {
      std::fprintf(stderr, "vesk sink: no stream datagram received\n");
      return kExitNetwork;
    }
    return kExitOk;
  }

  const SinkOptions &o_;
  LineOutput output_;
  Endpoint endpoint_;
  std::optional<GroupMembership> membership_;
  std::vector<Packet> packets_;
  std::map<RunKey, Run> runs_;
  Clock::time_point lastArrival_{};
  Clock::time_point nextReport_{};
  std::optional<Clock::time_point> lastReport_;
  long long ignored_ = 0;
};

} // namespace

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
