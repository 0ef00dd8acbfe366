/* SPDX-License-Identifier: MIT */
// What vesk sink keeps: a bounded table of stream runs fed one datagram at
// a time, whatever arrives, and the lines it reports. It knows nothing of
// how datagrams are read: the read loop hands over each datagram's bytes,
// its sender and its arrival times.
#pragma once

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
};

// Rates need at least this much time between arrivals to mean anything.
constexpr std::chrono::milliseconds kMinRateSpan{10};

// One line without a newline: text, or one JSON object.
std::string formatReport(const RunReport &r, bool json);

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
  };
  using Runs = std::map<Key, Run>;

  Runs::iterator admit(const Key &key, const StreamHeader &h, const Arrival &a);
  Runs::iterator displaceable();
  void summarise(Runs::iterator it);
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
};

} // namespace vesk::cli
