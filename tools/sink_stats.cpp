// SPDX-License-Identifier: MIT
#include "sink_stats.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace vesk::cli {

namespace {

// Ended runs remembered after their summary; their repeated end datagrams
// come within a few tens of milliseconds.
constexpr std::size_t kRememberedEnds = 256;

// The duration counts whole clock ticks; converting to a double of seconds keeps the fraction, so
// a span of 250 ms divides a rate as 0.25 and not as 0.
double seconds(SinkClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// `format` must be a printf format that takes exactly one double. A missing value becomes a dash,
// which keeps "not measured" apart from a measured zero.
std::string rateText(const std::optional<double> &v, const char *format) {
  if (!v)
    return "-";
  char buf[48];
  std::snprintf(buf, sizeof buf, format, *v);
  return buf;
}

// Same digits as the text form, but a missing value becomes the bare word null, so callers must
// place the result in the JSON without quotes.
std::string jsonNumber(const std::optional<double> &v, const char *format) {
  return v ? rateText(v, format) : "null";
}

// A run that expects nothing yet gives 0 instead of dividing by zero; 3 of 200 gives 1.5.
double percentOf(long long part, long long whole) {
  return whole > 0
             ? 100.0 * static_cast<double>(part) / static_cast<double>(whole)
             : 0;
}

// The percentage is always of r.expected: the sender's total once an end datagram gave it, until
// then the highest sequence number seen plus one. Only a summary spells out whether that total was
// known; an interval line leaves it out even when it is.
std::string lostText(const RunReport &r) {
  char lost[128];
  double pct = percentOf(r.lost, r.expected);
  if (r.sent && r.event == RunReport::Event::Summary)
    std::snprintf(lost, sizeof lost, "lost %lld of %lld (%.1f%%)", r.lost,
                  *r.sent, pct);
  else if (r.event == RunReport::Event::Summary)
    std::snprintf(lost, sizeof lost,
                  "lost %lld (%.1f%%; sender's total unknown)", r.lost, pct);
  else
    std::snprintf(lost, sizeof lost, "lost %lld (%.1f%%)", r.lost, pct);
  return lost;
}

// "in 16 reads, coalesced": the reads are what the sink's processor time
// goes by, not the datagrams.
std::string readsText(const RunReport &r) {
  return "in " + std::to_string(r.reads) + (r.reads == 1 ? " read" : " reads") +
         (r.coalesced ? ", coalesced" : "");
}

// Kept under 100 columns for rates up to a million datagrams/s and
// 10 Gbit/s: the sender, the counts, the sender's total, reordering and the
// reads are in the summary and in --json.
std::string intervalLine(const RunReport &r) {
  // The rates cover the interval, while loss and jitter are those of the whole run so far. The
  // strings behind the c_str() calls are temporaries that live until the snprintf statement ends,
  // so the calls must stay inside it.
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "interval %016" PRIx64 ": rate %s/s, %s Mbit/s, %s, jitter "
                "%.3f ms",
                r.run, rateText(r.rate, "%.0f").c_str(),
                rateText(r.mbits, "%.2f").c_str(), lostText(r).c_str(),
                r.jitterMs);
  return buf;
}

std::string summaryLine(const RunReport &r) {
  char buf[512];
  std::snprintf(
      buf, sizeof buf,
      "summary  run %016" PRIx64 " from %s: received %lld, bytes %lld, "
      "rate %s datagrams/s (%s Mbit/s payload), %s, out of order "
      "%lld, duplicates %lld, implausible %lld, jitter %.3f ms, %s",
      r.run, senderText(r.from).c_str(), r.received, r.bytes,
      rateText(r.rate, "%.1f").c_str(), rateText(r.mbits, "%.3f").c_str(),
      lostText(r).c_str(), r.outOfOrder, r.duplicates, r.implausible,
      r.jitterMs, readsText(r).c_str());
  return buf;
}

std::string textLine(const RunReport &r) {
  return r.event == RunReport::Event::Summary ? summaryLine(r)
                                              : intervalLine(r);
}

// Nothing is escaped: each quoted value is a fixed word, hex digits or an address and port. The
// run id goes out as a hex string, so a reader that holds JSON numbers as doubles loses none of
// its 64 bits.
std::string jsonLine(const RunReport &r) {
  const char *event =
      r.event == RunReport::Event::Summary ? "summary" : "interval";
  std::string sent = r.sent ? std::to_string(*r.sent) : "null";
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "{\"event\":\"%s\",\"run\":\"%016" PRIx64 "\",\"from\":\"%s\","
                "\"received\":%lld,\"bytes\":%lld,\"rate\":%s,\"mbits\":%s,"
                "\"lost\":%lld,\"sent\":%s,\"out_of_order\":%lld,"
                "\"duplicates\":%lld,\"implausible\":%lld,\"jitter_ms\":%.3f,"
                "\"reads\":%lld,\"coalesced\":%s}",
                event, r.run, senderText(r.from).c_str(), r.received, r.bytes,
                jsonNumber(r.rate, "%.1f").c_str(),
                jsonNumber(r.mbits, "%.3f").c_str(), r.lost, sent.c_str(),
                r.outOfOrder, r.duplicates, r.implausible, r.jitterMs, r.reads,
                r.coalesced ? "true" : "false");
  return buf;
}

std::string optionalMs(const std::optional<double> &v) {
  return jsonNumber(v, "%.3f");
}

// The sink's own jitter is worth a line only beside the kernel's: without kernel receive times,
// the jitter already shown is by the sink's clock.
std::string timesLine(const RunReport &r) {
  char buf[160];
  if (r.kernelTimes && r.sinkClockJitterMs)
    std::snprintf(buf, sizeof buf,
                  "  times: kernel receive times (CLOCK_REALTIME); by the "
                  "sink's own clock jitter %.3f ms",
                  *r.sinkClockJitterMs);
  else
    std::snprintf(buf, sizeof buf,
                  "  times: the sink's clock on reading (CLOCK_REALTIME); the "
                  "system gave no receive times");
  return buf;
}

std::string transitLine(const RunReport &r) {
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "  transit: min %.3f ms, avg %.3f ms (send to arrival, with "
                "the clocks' offset)",
                r.transitMinMs.value_or(0), r.transitAvgMs.value_or(0));
  return buf;
}

// A coalescing sink's buffer drops a coalesced read whole and counts it
// once: what it took is a range, and so is what the path lost.
std::string coalescedLossLine(const RunReport &r) {
  // Needs r.droppedHere to be set, which dropsCoalesced() checks for the caller. With 100 lost and
  // 1 read dropped, the split is here 1, hereMost 64, before 99, and the line reads "1 to 64 by
  // this host's receive buffer, 36 to 99 before it".
  LossSplit split = splitLoss(r.lost, *r.droppedHere, kMostPerCoalescedDrop);
  std::string line = "  loss: " + std::to_string(split.here) + " to " +
                     std::to_string(split.hereMost) +
                     " by this host's receive buffer";
  line += ", " + std::to_string(r.lost - split.hereMost) + " to " +
          std::to_string(split.before) + " before it";
  if (split.hereMost * 2 >= r.lost)
    line += ": the sink fell behind";
  return line;
}

// Why the figures of a coalescing sink's loss are a range.
std::string coalescedDropsLine(const RunReport &r) {
  return "  (" + std::to_string(*r.droppedHere) +
         " coalesced reads dropped whole, up to 64 datagrams each)";
}

// Both the choice of loss line and the extra explaining line hang on this test, so the two appear
// together or not at all. A coalescing sink that dropped nothing gets the plain line, as its
// figures are exact.
bool dropsCoalesced(const RunReport &r) {
  return r.coalesced && r.droppedHere && *r.droppedHere > 0;
}

// The unknown case must come first, since the code below it dereferences droppedHere.
std::string lossLine(const RunReport &r) {
  if (!r.droppedHere)
    return "  loss: this host's receive buffer drops unknown";
  if (dropsCoalesced(r))
    return coalescedLossLine(r);
  LossSplit split = splitLoss(r.lost, *r.droppedHere);
  std::string line = "  loss: " + std::to_string(split.here) +
                     " by this host's receive buffer";
  // Blames the sink when at least half of the loss happened here: 5 of 10 is enough, 4 of 10 is
  // not. The test for more than zero keeps a run without loss from matching, as 0 * 2 >= 0 holds.
  if (split.here > 0 && split.here * 2 >= r.lost)
    line += " (the sink fell behind, not the path)";
  line += ", " + std::to_string(split.before) + " before it";
  // The buffer's count takes in other senders to the port, so it can exceed this run's loss. With
  // 10 lost and 15 dropped, the line shows 10 by the buffer, 0 before it and "15 dropped in all".
  if (*r.droppedHere > split.here)
    line += "; " + std::to_string(*r.droppedHere) + " dropped in all";
  return line;
}

std::string pathJson(const RunReport &r) {
  std::string dropped = "null", before = "null";
  if (r.droppedHere) {
    // With 100 lost and 1 drop, lost_before is 36 when drops are coalesced reads of up to 64
    // datagrams, and 99 when each drop is one datagram.
    LossSplit split = splitLoss(r.lost, *r.droppedHere,
                                r.coalesced ? kMostPerCoalescedDrop : 1);
    dropped = std::to_string(*r.droppedHere);
    // Coalesced drops: the least that can have been lost before.
    before = std::to_string(r.lost > 0 ? r.lost - split.hereMost : 0);
  }
  char head[160];
  std::snprintf(head, sizeof head,
                "{\"event\":\"path\",\"run\":\"%016" PRIx64
                "\",\"from\":\"%s\",\"clock\":\"%s\",\"jitter_ms\":%.3f,",
                r.run, senderText(r.from).c_str(),
                r.kernelTimes ? "kernel" : "sink", r.jitterMs);
  // Only the head, whose strings are short, goes through the fixed buffer; the rest is joined as
  // std::string, so the length of the TOS part does not matter.
  return head + std::string("\"sink_clock_jitter_ms\":") +
         optionalMs(r.sinkClockJitterMs) +
         ",\"transit_min_ms\":" + optionalMs(r.transitMinMs) +
         ",\"transit_avg_ms\":" + optionalMs(r.transitAvgMs) + "," +
         r.tos.json() +
         ",\"drops_coalesced\":" + (r.coalesced ? "true" : "false") +
         ",\"dropped_here\":" + dropped + ",\"lost_before\":" + before + "}";
}

} // namespace

// Negative counts are taken as 0 and a datagramsPerDrop below 1 as 1, so 0 <= here <= hereMost <=
// max(lost, 0) holds for every input, and here + before is the whole loss.
LossSplit splitLoss(long long lost, long long droppedHere,
                    long long datagramsPerDrop) {
  LossSplit split;
  const long long all = std::max(lost, 0LL);
  const long long drops = std::max(droppedHere, 0LL);
  split.here = std::min(drops, all);
  // drops are a 32-bit count of the system's: no overflow here.
  split.hereMost = std::min(drops * std::max(datagramsPerDrop, 1LL), all);
  split.before = all - split.here;
  return split;
}

std::vector<std::string> formatPathReport(const RunReport &r, bool json) {
  if (json)
    return {pathJson(r)};
  std::vector<std::string> lines{timesLine(r)};
  // Transit times are absent when the run brought no data datagram, for instance only an end
  // datagram.
  if (r.transitMinMs)
    lines.push_back(transitLine(r));
  lines.push_back("  " + r.tos.text());
  lines.push_back("  " + r.tos.ecnText());
  lines.push_back(lossLine(r));
  if (dropsCoalesced(r))
    lines.push_back(coalescedDropsLine(r));
  return lines;
}

// The first sample sets the minimum outright, because min_ starts at 0 and would hide positive
// transit times. It adds no jitter, which needs a previous sample to differ from.
void TransitStats::add(std::int64_t transitNs) {
  if (n_ == 0 || transitNs < min_)
    min_ = transitNs;
  if (n_ > 0) {
    // Modular difference: no pair of values overflows.
    auto d = static_cast<std::int64_t>(static_cast<std::uint64_t>(transitNs) -
                                       static_cast<std::uint64_t>(last_));
    // Moves the estimate a sixteenth of the way to the newest change: from 0, a change of 1.6 ms
    // gives 0.1 ms. A single late datagram therefore shows only weakly.
    jitterNs_ += (std::fabs(static_cast<double>(d)) - jitterNs_) / 16;
  }
  last_ = transitNs;
  sumNs_ += static_cast<double>(transitNs);
  ++n_;
}

double TransitStats::avgMs() const {
  return n_ > 0 ? sumNs_ / static_cast<double>(n_) / 1e6 : 0;
}

std::string senderText(Sender s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", s.ip >> 24 & 0xFF,
                s.ip >> 16 & 0xFF, s.ip >> 8 & 0xFF, s.ip & 0xFF, s.port);
  return buf;
}

std::string formatReport(const RunReport &r, bool json) {
  return json ? jsonLine(r) : textLine(r);
}

// `report` must hold a callable: it is called without a check, and an empty std::function throws
// when called.
RunTable::RunTable(Limits limits, Report report)
    : limits_(limits), report_(std::move(report)) {}

namespace {

// In an end datagram the seq field carries the sender's total, not a sequence number. Its size is
// not passed on, so it adds nothing to the datagrams or bytes received.
Taken apply(StreamRunStats &stats, const StreamHeader &h, const Arrival &a) {
  return h.end ? stats.end(h.seq, h.sentNs, a.realtimeNs)
               : stats.arrive(h.seq, h.sentNs, a.realtimeNs, a.datagram.size());
}

} // namespace

void RunTable::take(const Arrival &a) {
  ParsedHeader parsed = readStreamHeader(a.datagram);
  switch (parsed.verdict) {
  case HeaderVerdict::TooShort:
    ++counters_.tooShort;
    return;
  case HeaderVerdict::WrongMagic:
    ++counters_.wrongMagic;
    return;
  case HeaderVerdict::UnknownVersion:
    ++counters_.unknownVersion;
    return;
  case HeaderVerdict::Ok:
    break;
  }
  const StreamHeader &h = parsed.header;
  // The sender is part of the key, so two senders that use the same run id get separate runs.
  Key key{h.run, a.from};
  auto it = runs_.find(key);
  if (it == runs_.end()) {
    // admit() has already applied this datagram to the new run's figures; applying it again here
    // would count it twice.
    it = admit(key, h, a);
    if (it == runs_.end())
      return;
  } else {
    Taken taken = apply(it->second.stats, h, a);
    if (taken == Taken::Implausible)
      ++counters_.implausible;
    // Repeated ends and implausible datagrams leave before r.last is set, so they cannot keep an
    // idle run in the table.
    if (taken != Taken::Counted)
      return;
  }
  Run &r = it->second;
  // Datagrams of one read carry the same number, so 7, 7, 8 makes two reads. The test for zero is
  // needed for a run's first datagram, whose read number may equal lastRead's initial 0.
  if (r.reads == 0 || a.read != r.lastRead) {
    ++r.reads;
    r.lastRead = a.read;
  }
  if (!h.end)
    notePath(r, h, a);
  r.last = a.at;
  lastCounted_ = a.at;
  if (h.end && !r.endedAt)
    r.endedAt = a.at;
  // Tested after every counted datagram, not just the end: a late one that fills the last gap also
  // closes the run. summarise() erases the entry, so neither `r` nor `it` may be used after it.
  if (r.endedAt && r.stats.complete())
    summarise(it); // nothing is missing: no reason to wait
}

// A new run: counted into a fresh entry, in a free place or in the place of
// a run that has not settled yet; refused when every run has.
RunTable::Runs::iterator RunTable::admit(const Key &key, const StreamHeader &h,
                                         const Arrival &a) {
  // Comes before anything is displaced, so stragglers of a finished run cannot push out a live
  // one.
  if (recentlySummarised(key)) {
    if (!h.end) // repeated end datagrams are expected; stragglers are not
      ++counters_.afterSummary;
    return runs_.end();
  }
  bool full = runs_.size() >= limits_.maxRuns;
  auto victim = full ? displaceable() : runs_.end();
  if (full && victim == runs_.end()) {
    ++counters_.refused;
    return runs_.end();
  }
  Run fresh;
  fresh.first = a.at;
  fresh.dropsAtStart = drops_;
  // Tried on the fresh entry before the table changes: a first datagram that is refused as
  // implausible costs no other run its place.
  if (apply(fresh.stats, h, a) == Taken::Implausible) {
    ++counters_.implausible;
    return runs_.end();
  }
  if (full) {
    ++counters_.runsDisplaced;
    // A displaced run with a single datagram or none goes without a summary line; it shows only in
    // the runsDisplaced count.
    if (victim->second.stats.received() > 1)
      summarise(victim);
    else
      runs_.erase(victim);
  }
  return runs_.emplace(key, std::move(fresh)).first;
}

// The run with the fewest datagrams, the one seen least recently among
// equals, if it has fewer than kSettledDatagrams.
RunTable::Runs::iterator RunTable::displaceable() {
  auto best = runs_.end();
  for (auto it = runs_.begin(); it != runs_.end(); ++it) {
    const Run &r = it->second;
    if (r.stats.received() >= kSettledDatagrams)
      continue;
    // Runs with 3, 1 and 1 datagrams give up one of the two with 1, namely the one whose last
    // datagram is older.
    if (best == runs_.end() ||
        r.stats.received() < best->second.stats.received() ||
        (r.stats.received() == best->second.stats.received() &&
         r.last < best->second.last))
      best = it;
  }
  return best;
}

bool RunTable::recentlySummarised(const Key &key) const {
  return std::find(summarisedAtEnd_.begin(), summarisedAtEnd_.end(), key) !=
         summarisedAtEnd_.end();
}

// Reports first and erases last, because `r` and the key live in the entry. Only runs that had an
// end datagram are remembered; one that merely went idle may start again under the same key.
void RunTable::summarise(Runs::iterator it) {
  const Run &r = it->second;
  long long n = r.stats.received();
  // The first datagram only opens the time span, so the rate counts the n - 1 after it: 101
  // datagrams over one second give 100/s. With n of 0 or 1, reportOf() leaves the rate out.
  report_(reportOf(it->first, r, RunReport::Event::Summary, r.first, r.last,
                   n - 1));
  if (r.endedAt) {
    summarisedAtEnd_.push_back(it->first);
    if (summarisedAtEnd_.size() > kRememberedEnds)
      summarisedAtEnd_.pop_front();
  }
  runs_.erase(it);
}

void RunTable::notePath(Run &r, const StreamHeader &h, const Arrival &a) {
  r.tos.add(a.tos);
  // The subtraction is done unsigned and then read as signed, so a sender whose clock runs ahead
  // gives a negative transit time instead of a huge one.
  r.transit.add(static_cast<std::int64_t>(a.realtimeNs - h.sentNs));
  if (a.kernelTime) {
    ++r.kernelStamped;
    r.sinkClock.add(static_cast<std::int64_t>(a.readNs - h.sentNs));
  }
}

void RunTable::expire(SinkClock::time_point now) {
  for (auto it = runs_.begin(); it != runs_.end();) {
    const Run &r = it->second;
    bool lingered = r.endedAt && now - *r.endedAt >= limits_.endLinger;
    bool idle = now - r.last >= limits_.idle;
    // Taken before summarise() erases `it`; erasing from a std::map leaves the other iterators
    // valid.
    auto next = std::next(it);
    if (lingered || idle)
      summarise(it);
    it = next;
  }
}

void RunTable::reportIntervals(SinkClock::time_point now) {
  for (auto &[key, r] : runs_) {
    long long fresh = r.stats.received() - r.receivedAtLastReport;
    // A run that started since the last report is measured from its first datagram, not from the
    // start of the interval.
    auto from = std::max(r.lastReport.value_or(r.first), r.first);
    if (fresh > 0 && r.stats.received() > 1)
      report_(reportOf(key, r, RunReport::Event::Interval, from, now, fresh));
    // Moved on even when no line was printed, so the next interval counts only what comes after
    // this call.
    r.receivedAtLastReport = r.stats.received();
    r.lastReport = now;
  }
}

void RunTable::finish() {
  while (!runs_.empty())
    summarise(runs_.begin());
}

// `datagrams` arrived over [from, to]: the rate.
RunReport RunTable::reportOf(const Key &key, const Run &r,
                             RunReport::Event event, SinkClock::time_point from,
                             SinkClock::time_point to,
                             long long datagrams) const {
  const StreamRunStats &s = r.stats;
  RunReport report;
  report.event = event;
  report.run = key.run;
  report.from = key.from;
  report.received = s.received();
  report.bytes = s.bytes();
  report.lost = s.lost();
  report.expected = s.expected();
  report.sent = s.sent();
  report.outOfOrder = s.outOfOrder();
  report.duplicates = s.duplicates();
  report.implausible = s.implausible();
  report.jitterMs = s.jitterMs();
  report.reads = r.reads;
  report.tos = r.tos;
  // One kernel stamp in the run is enough to set this.
  report.kernelTimes = r.kernelStamped > 0;
  if (r.sinkClock.count() > 0)
    report.sinkClockJitterMs = r.sinkClock.jitterMs();
  if (r.transit.count() > 0) {
    report.transitMinMs = r.transit.minMs();
    report.transitAvgMs = r.transit.avgMs();
  }
  // Subtracting modulo 2^32 survives a wrap of the counter: from 4294967290 to 5 is 11 drops.
  if (r.dropsAtStart && drops_) // the system counts in 32 bits
    report.droppedHere = static_cast<long long>(
        static_cast<std::uint32_t>(*drops_ - *r.dropsAtStart));
  if (to - from >= kMinRateSpan && datagrams > 0 && s.received() > 0) {
    double rate = static_cast<double>(datagrams) / seconds(to - from);
    // The mean size is taken over the whole run, also for an interval. 1000 datagrams in 0.5 s are
    // 2000/s, and at a mean of 1250 bytes that is 20 Mbit/s.
    double meanBytes =
        static_cast<double>(s.bytes()) / static_cast<double>(s.received());
    report.rate = rate;
    report.mbits = rate * meanBytes * 8 / 1e6;
  }
  return report;
}

} // namespace vesk::cli
