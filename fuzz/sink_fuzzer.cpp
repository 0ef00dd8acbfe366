// SPDX-License-Identifier: MIT
// Sink fuzzer: feeds vesk sink's run table (tools/sink_stats.h) the
// datagrams its input describes, from up to 8 senders, with arrival times
// that advance by what the input says, and checks after every step what
// must hold whatever arrives: the table never holds more runs than its
// bound, every datagram is either counted into a run or counted apart
// under its reason, and every report line has sane figures and formats.
//
// Input: first byte, the table's bound (1..8); then records of
//   flags (1 byte): bits 0-2 sender, bit 3 expire, bit 4 interval lines,
//                   bit 5 a made header (else raw bytes), bit 6 end flag
//   advance (2 bytes): milliseconds the clocks move on before it
//   raw:  length (1 byte), then that many bytes of datagram
//   made: run (1 byte, one of 4 ids), sequence (8 bytes), send-time
//         offset from the arrival (8 bytes), length (1 byte, at least 32)
// fuzz/sink_corpus/ holds real stream datagrams in this form
// (fuzz/make_sink_corpus.sh captures them from vesk stream).
#include "sink_stats.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace vesk::cli;

namespace {

[[noreturn]] void violated(const char *what, long long got) {
  std::fprintf(stderr, "sink fuzzer: violated: %s (%lld)\n", what, got);
  std::abort();
}

void check(bool ok, const char *what, long long got = 0) {
  if (!ok)
    violated(what, got);
}

class Input {
public:
  Input(const std::uint8_t *data, std::size_t size)
      : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint64_t number(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
      v = v << 8 | byte();
    return v;
  }
  std::vector<std::byte> bytes(std::size_t n) {
    std::vector<std::byte> out;
    for (std::size_t i = 0; i < n && !empty(); ++i)
      out.push_back(static_cast<std::byte>(byte()));
    return out;
  }

private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void checkReport(const RunReport &r) {
  check(r.received >= 0, "received below 0", r.received);
  check(r.bytes >= 0, "bytes below 0", r.bytes);
  check(r.lost >= 0, "lost below 0", r.lost);
  check(r.lost <= r.expected, "lost more than expected", r.lost);
  check(!r.sent || *r.sent == r.expected, "expected is not the total");
  check(r.implausible >= 0 && r.outOfOrder >= 0 && r.duplicates >= 0,
        "negative count");
  check(std::isfinite(r.jitterMs) && r.jitterMs >= 0, "jitter");
  // Transit steps are at most 10 s: so is the jitter.
  check(r.jitterMs <= 10'000.0 + 1e-6, "jitter beyond the plausible step");
  check(r.rate.has_value() == r.mbits.has_value(), "rate without Mbit/s");
  if (r.rate)
    check(std::isfinite(*r.rate) && *r.rate > 0 && std::isfinite(*r.mbits),
          "rate");
  for (bool json : {false, true}) {
    std::string line = formatReport(r, json);
    check(!line.empty() && line.find('\n') == std::string::npos, "report line",
          static_cast<long long>(line.size()));
    for (const std::string &more : formatPathReport(r, json))
      check(!more.empty() && more.find('\n') == std::string::npos, "path line",
            static_cast<long long>(more.size()));
  }
  // Every data datagram counted is counted once by its TOS byte.
  check(r.tos.total() == r.received, "TOS counts against received",
        r.tos.total());
  if (r.sinkClockJitterMs)
    check(std::isfinite(*r.sinkClockJitterMs) && *r.sinkClockJitterMs >= 0,
          "sink clock jitter");
  if (r.droppedHere) {
    LossSplit split = splitLoss(r.lost, *r.droppedHere);
    check(*r.droppedHere >= 0 && split.here >= 0 && split.before >= 0 &&
              split.here + split.before == r.lost,
          "loss split", *r.droppedHere);
  }
}

HeaderVerdict expectedVerdict(const std::vector<std::byte> &d) {
  if (d.size() < kStreamHeaderBytes)
    return HeaderVerdict::TooShort;
  const unsigned char magic[4] = {'V', 'S', 'T', 'M'};
  for (int i = 0; i < 4; ++i)
    if (std::to_integer<unsigned char>(d[static_cast<std::size_t>(i)]) !=
        magic[i])
      return HeaderVerdict::WrongMagic;
  if (std::to_integer<unsigned>(d[4]) != kStreamVersion)
    return HeaderVerdict::UnknownVersion;
  return HeaderVerdict::Ok;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  Input in(data, size);
  std::size_t maxRuns = 1 + in.byte() % 8;
  long long summaries = 0;
  RunTable table({maxRuns, std::chrono::seconds(2), std::chrono::seconds(1)},
                 [&](const RunReport &r) {
                   checkReport(r);
                   summaries += r.event == RunReport::Event::Summary;
                 });
  auto now = SinkClock::time_point{} + std::chrono::hours(24);
  std::uint64_t realtime = 1'700'000'000'000'000'000ULL;
  long long defects = 0, valid = 0;
  for (int records = 0; !in.empty() && records < 4096; ++records) {
    std::uint8_t flags = in.byte();
    auto advance = std::chrono::milliseconds(in.number(2));
    now += advance;
    realtime +=
        static_cast<std::uint64_t>(std::chrono::nanoseconds(advance).count());
    std::vector<std::byte> d;
    if (flags & 0x20) {
      StreamHeader h;
      h.run = 0x1000 + in.byte() % 4;
      h.seq = in.number(8);
      h.sentNs = realtime - in.number(8);
      h.end = (flags & 0x40) != 0;
      d.resize(std::max<std::size_t>(kStreamHeaderBytes, in.byte()));
      writeStreamHeader(d, h);
      fillStreamPattern(d);
    } else {
      d = in.bytes(in.byte());
    }
    Sender from{0x7F000001u + (flags & 7u),
                static_cast<std::uint16_t>(4000 + (flags & 7u))};
    HeaderVerdict want = expectedVerdict(d);
    (want == HeaderVerdict::Ok ? valid : defects) += 1;
    Arrival a{d, from, realtime, now};
    if (flags & 0x80) { // a kernel time, the sink's own reading later
      a.kernelTime = true;
      a.readNs = realtime + in.number(4);
      a.tos = static_cast<int>(in.number(2) % 300) - 20; // -1 and wild too
    }
    table.take(a);
    if ((flags & 0x18) == 0x18)
      table.noteDrops(in.number(4));
    const SinkCounters &c = table.counters();
    check(c.tooShort + c.wrongMagic + c.unknownVersion == defects,
          "header defects miscounted", defects);
    check(table.runs() <= maxRuns, "more runs than the bound",
          static_cast<long long>(table.runs()));
    check(c.refused + c.afterSummary + c.implausible <= valid,
          "more set apart than came", valid);
    if (flags & 0x08)
      table.expire(now);
    if (flags & 0x10)
      table.reportIntervals(now);
  }
  table.finish();
  check(table.runs() == 0, "runs left after finish",
        static_cast<long long>(table.runs()));
  return 0;
}
