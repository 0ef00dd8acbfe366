/* SPDX-License-Identifier: MIT */
// What vesk sink keeps: a bounded table of stream runs fed one datagram at
// a time, whatever arrives, and the lines it reports. It knows nothing of
// how datagrams are read: the read loop hands over each datagram's bytes,
// its sender and its arrival times.
#pragma once

#include "path_report.h"
#include "stream_stats.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vesk::cli {

using SinkClock = std::chrono::steady_clock;

// An IPv4 sender, in host byte order.
struct Sender {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  friend auto operator<=>(const Sender &, const Sender &) = default;
};

// "A.B.C.D:P"
std::string senderText(Sender s);

// One datagram as it arrived.
struct Arrival {
  std::span<const std::byte> datagram; // as received (full length)
  Sender from;
  std::uint64_t realtimeNs = 0; // for transit times: the senders' clock
  SinkClock::time_point at{};   // for rates and idle times
  std::uint64_t read = 0;       // which read brought it (counts the reads)
  // realtimeNs is the kernel's receive time rather than the sink's own on
  // reading, which readNs then holds.
  bool kernelTime = false;
  std::uint64_t readNs = 0;
  int tos = -1; // the TOS byte it came with; -1: not known
};

// Transit times of a run (arrival minus send time, nanoseconds; on two
// hosts offset by the difference of their clocks): least, mean and the
// interarrival jitter of RFC 3550 section 6.4.1.
class TransitStats {
public:
  void add(std::int64_t transitNs);
  long long count() const { return n_; }
  double minMs() const { return static_cast<double>(min_) / 1e6; }
  double avgMs() const;
  double jitterMs() const { return jitterNs_ / 1e6; }

private:
  long long n_ = 0;
  std::int64_t min_ = 0, last_ = 0;
  double sumNs_ = 0, jitterNs_ = 0;
};

// One report line's figures.
struct RunReport {
  enum class Event { Interval, Summary };
  Event event = Event::Interval;
  std::uint64_t run = 0;
  Sender from;
  long long received = 0, bytes = 0, lost = 0, expected = 0;
  std::optional<long long> sent; // the sender's total, from an end datagram
  long long outOfOrder = 0, duplicates = 0, implausible = 0;
  double jitterMs = 0;
  // Datagrams per second and payload Mbit/s; none over less than
  // kMinRateSpan of arrivals.
  std::optional<double> rate, mbits;
  // The reads that brought the run's datagrams, and whether the system
  // could hand several datagrams of a sender up in one.
  long long reads = 0;
  bool coalesced = false;

  // What the network and this host said about the run.
  TosCounts tos;
  // Arrival times were the kernel's receive times (else the sink's clock
  // on reading); the jitter above is from them, sinkClockJitterMs the
  // same datagrams' jitter by the sink's clock.
  bool kernelTimes = false;
  std::optional<double> sinkClockJitterMs;
  std::optional<double> transitMinMs, transitAvgMs;
  // Datagrams this host's receive buffer dropped while the run lasted (of
  // any sender to the port); nothing when the system cannot tell.
  std::optional<long long> droppedHere;
};

// Rates need at least this much time between arrivals to mean anything.
constexpr std::chrono::milliseconds kMinRateSpan{10};

// One line without a newline: text, or one JSON object.
std::string formatReport(const RunReport &r, bool json);
// What follows a summary: lines on its times, TOS and ECN values, and
// which part of the loss this host's receive buffer took; in JSON one
// object of event "path".
std::vector<std::string> formatPathReport(const RunReport &r, bool json);
// Of `lost`, those that this host dropped (at most all of them) and those
// lost before it. A coalescing endpoint's buffer drops a coalesced read
// whole and counts it once, so `datagramsPerDrop` of up to 64 makes the
// split a range: `here` the least, `hereMost` the most this host dropped
// (and `before` the most lost before it).
struct LossSplit {
  long long here = 0, before = 0, hereMost = 0;
};
// Datagrams one dropped coalesced read holds at the most.
inline constexpr long long kMostPerCoalescedDrop = 64;
LossSplit splitLoss(long long lost, long long droppedHere,
                    long long datagramsPerDrop = 1);

// Datagrams the table did not count, by reason.
struct SinkCounters {
  long long tooShort = 0, wrongMagic = 0, unknownVersion = 0;
  long long implausible = 0;   // in a run, left out of its figures
  long long refused = 0;       // of new runs while the table was full
  long long afterSummary = 0;  // of a run already summarised at its end
  long long runsDisplaced = 0; // runs that gave their place to a new one
};

class RunTable {
public:
  struct Limits {
    std::size_t maxRuns = 64;
    // A run without a datagram this long is summarised and dropped.
    SinkClock::duration idle = std::chrono::seconds(2);
    // A run whose end datagram came while datagrams are missing waits
    // this long for late ones before its summary.
    SinkClock::duration endLinger = std::chrono::seconds(1);
  };
  using Report = std::function<void(const RunReport &)>;

  // A run with this many datagrams is never displaced by a newcomer.
  static constexpr long long kSettledDatagrams = 8;

  RunTable(Limits limits, Report report);

  // Takes one datagram: counts it into its run, or apart with its reason.
  // Summaries it causes (a run complete at its end, a run displaced) are
  // reported at once.
  void take(const Arrival &a);
  // Summarises and drops the runs idle for the idle time and the ended
  // runs whose linger is over.
  void expire(SinkClock::time_point now);
  // An interval line for each run that got datagrams since the last one
  // (runs of one datagram so far have nothing to show yet).
  void reportIntervals(SinkClock::time_point now);
  // Summarises every run left, at the end.
  void finish();
  // The receive buffer's drop count now, as the system gives it.
  void noteDrops(std::uint64_t count) { drops_ = count; }

  const SinkCounters &counters() const { return counters_; }
  std::size_t runs() const { return runs_.size(); }
  // Some datagram was counted into a run.
  bool anyCounted() const { return lastCounted_.has_value(); }
  std::optional<SinkClock::time_point> lastCounted() const {
    return lastCounted_;
  }

private:
  struct Key {
    std::uint64_t run;
    Sender from;
    friend auto operator<=>(const Key &, const Key &) = default;
  };
  struct Run {
    StreamRunStats stats;
    SinkClock::time_point first{}, last{};
    std::optional<SinkClock::time_point> endedAt; // first end datagram
    long long receivedAtLastReport = 0;
    long long reads = 0;
    std::uint64_t lastRead = 0;
    std::optional<SinkClock::time_point> lastReport;
    TosCounts tos;
    TransitStats transit;   // by the arrival times the run was given
    TransitStats sinkClock; // by the sink's clock, when they were others
    long long kernelStamped = 0;
    std::optional<std::uint64_t> dropsAtStart;
  };
  using Runs = std::map<Key, Run>;

  Runs::iterator admit(const Key &key, const StreamHeader &h, const Arrival &a);
  Runs::iterator displaceable();
  void summarise(Runs::iterator it);
  static void notePath(Run &r, const StreamHeader &h, const Arrival &a);
  bool recentlySummarised(const Key &key) const;
  RunReport reportOf(const Key &key, const Run &r, RunReport::Event event,
                     SinkClock::time_point from, SinkClock::time_point to,
                     long long datagrams) const;

  Limits limits_;
  Report report_;
  Runs runs_;
  // Runs summarised at their end, so that their repeated end datagrams and
  // stragglers do not start them again; bounded.
  std::deque<Key> summarisedAtEnd_;
  SinkCounters counters_;
  std::optional<SinkClock::time_point> lastCounted_;
  std::optional<std::uint64_t> drops_;
};

} // namespace vesk::cli
