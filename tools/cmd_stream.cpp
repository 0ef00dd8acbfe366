// SPDX-License-Identifier: MIT
// vesk stream: numbered, timestamped datagrams paced to a rate, for vesk
// sink (or any reader of the header) to measure the path with.
#include "commands.h"
#include "format.h"
#include "path_info.h"
#include "progress.h"
#include "stream_stats.h"

#include <sys/prctl.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace vesk::cli {

namespace {

constexpr const char *kHelp =
    "usage: vesk stream ADDRESS:PORT [--rate PPS|max | --bitrate RATE]\n"
    "                   [--size BYTES] [--duration S | --count N] [--tick MS]\n"
    "                   [--iface A] [--tos N] [--ttl N] [--no-loop]\n"
    "                   [--segments N]\n"
    "\n"
    "Sends numbered datagrams to a unicast, broadcast or multicast address,\n"
    "paced to a rate on an absolute schedule: every tick it sends what falls\n"
    "due up to the next in one batch (a late tick is made up the same way),\n"
    "then three end datagrams 10 ms apart that carry the number sent, and\n"
    "prints what it sent, the rate it achieved, the run id, and the sends\n"
    "that carried it (up to 64 datagrams each, as one segmented send). Each\n"
    "datagram starts with a 32-byte header in network byte order: magic\n"
    "\"VSTM\", format version 1, flags (bit 0: end datagram), 2 reserved\n"
    "bytes, run id (random, 64 bits), sequence number (from 0; in an end\n"
    "datagram the number sent; 64 bits), send time (CLOCK_REALTIME,\n"
    "nanoseconds, 64 bits); a fill pattern follows. vesk sink counts what\n"
    "arrives. The duration is a deadline: when the rate cannot be reached,\n"
    "standard error says what was. Ctrl-C stops early and still prints the\n"
    "result. Exit status 1 when the destination refused every datagram\n"
    "(port unreachable).\n"
    "\n"
    "  --rate PPS, -r      datagrams per second, 1..10000000 (default 1000),\n"
    "                      or max: batches of 64 as fast as the path takes\n"
    "  --bitrate RATE, -b  UDP payload bits per second instead, e.g. 800k,\n"
    "                      50M, 1.5G; gives a rate of 1..10000000 datagrams/s\n"
    "  --size BYTES, -s    datagram payload, 32..1472 (default 64)\n"
    "  --duration S, -d    seconds to send for (or 500ms, 2m, ...),\n"
    "                      0.001..86400 (default 1)\n"
    "  --count N, -c       datagrams to send instead, however long it takes,\n"
    "                      1..4294967296\n"
    "  --tick MS           pacing period in milliseconds (or 0.5, 1s, ...),\n"
    "                      0..100 (default 1): each wake-up sends what falls\n"
    "                      due up to the next; 0 wakes up for every datagram\n"

    "  --iface A           interface address for outgoing multicast\n"
    "  --tos N             TOS byte of the datagrams (DSCP and ECN bits),\n"
    "                      0..255 or 0x00..0xff, e.g. 0xb8 (EF), 0x01 "
    "(ECT(1))\n"
    "  --ttl N             multicast: hops the datagrams may take, 0..255\n"
    "                      (default 1, this link; 0 keeps them on this host)\n"
    "  --no-loop           multicast: members on this host do not get them\n"
    "  --segments N        most datagrams of one segmented send, 1..64\n"
    "                      (default 64; 1: no segmentation, so that filters\n"
    "                      and policers on this host count each datagram)\n";

const std::vector<Option> kOptions = {
    {"rate", 'r', true},     {"bitrate", 'b', true}, {"size", 's', true},
    {"duration", 'd', true}, {"count", 'c', true},   {"iface", 0, true},
    {"tick", 0, true},       {"tos", 0, true},       {"ttl", 0, true},
    {"no-loop", 0, false},   {"segments", 0, true},
};

constexpr double kMinRate = 1;
// Sequence numbers are 32 bits; a run never reuses one.
constexpr long long kMaxDatagrams = 1LL << 32;
constexpr double kMaxRate = 10'000'000;
// Datagrams handed to one send_batch call at most; a run that fell behind
// catches up this many at a time.
constexpr std::size_t kBatch = 64;

struct StreamOptions {
  Address dest;
  double rate = 1000;
  std::size_t size = kStreamDefaultSize;
  long long total = 0;
  // With --duration: the run stops then, sent or not.
  std::optional<std::chrono::duration<double>> duration;
  std::optional<Ipv4> iface;
  // With --segments: the endpoint's limit (veskSetSegmentation).
  std::optional<int> segments;
  // --rate max: no schedule, batches back to back.
  bool unpaced = false;
  // The pacing's wake-ups are at least this far apart; zero: one per
  // datagram.
  Clock::duration tick = std::chrono::milliseconds(1);
  std::optional<int> tos;
  GroupSending group;
};

// A whole rate in full (1000000), a fractional one to six digits.
std::string formatRate(double rate) {
  char buf[32];
  std::snprintf(buf, sizeof buf, rate == std::floor(rate) ? "%.0f" : "%.6g",
                rate);
  return buf;
}

StreamOptions parseStreamOptions(const ParsedArgs &parsed) {
  expectPositionals(parsed, 1, "ADDRESS:PORT");
  StreamOptions o;
  o.dest = parseDestination(parsed.positionals[0]);
  o.size = static_cast<std::size_t>(
      integerOption(parsed, "size", "--size", kStreamDefaultSize,
                    kStreamMinSize, kStreamMaxSize));
  if (parsed.has("rate") && parsed.has("bitrate"))
    throw UsageError("give --rate or --bitrate, not both");
  if (auto r = parsed.value("rate")) {
    o.unpaced = *r == "max";
    if (!o.unpaced)
      o.rate = parseDecimal(*r, "--rate", kMinRate, kMaxRate);
  }
  if (auto b = parsed.value("bitrate")) {
    double bits = parseBitrate(*b, "--bitrate");
    o.rate = bits / (8.0 * static_cast<double>(o.size));
    if (o.rate < kMinRate || o.rate > kMaxRate)
      throw UsageError("--bitrate " + *b + " is " + formatRate(o.rate) +
                       " datagrams/s of " + std::to_string(o.size) +
                       " bytes, outside 1..10000000");
  }
  if (parsed.has("duration") && parsed.has("count"))
    throw UsageError("give --duration or --count, not both");
  if (auto c = parsed.value("count")) {
    o.total = parseInteger(*c, "--count", 1, kMaxDatagrams);
  } else {
    double seconds = 1;
    if (auto d = parsed.value("duration"))
      seconds =
          parseDuration(*d, "--duration", DurationUnit::Seconds, 0.001, 86'400)
              .count();
    o.duration = std::chrono::duration<double>(seconds);
    // Unpaced, the deadline alone ends the run.
    o.total = o.unpaced ? kMaxDatagrams
                        : std::max(1LL, std::llround(o.rate * seconds));
    if (o.total > kMaxDatagrams)
      throw UsageError("--duration " + *parsed.value("duration") + " at " +
                       formatRate(o.rate) + " datagrams/s is " +
                       std::to_string(o.total) + " datagrams, more than the " +
                       std::to_string(kMaxDatagrams) + " sequence numbers");
  }
  if (auto a = parsed.value("iface"))
    o.iface = parseIpv4(*a, "--iface");
  if (auto t = durationOption(parsed, "tick", "--tick",
                              DurationUnit::Milliseconds, 0, 100))
    o.tick = std::chrono::duration_cast<Clock::duration>(*t);
  if (auto t = parsed.value("tos"))
    o.tos = parseTos(*t, "--tos");
  o.group = groupSendingOption(parsed, o.dest);
  if (parsed.has("segments"))
    o.segments = static_cast<int>(
        integerOption(parsed, "segments", "--segments", 64, 1, 64));
  return o;
}

// Sleeps until `when` on the monotonic clock; a signal ends the sleep early
// so that Ctrl-C is seen at once.
void sleepUntil(Clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                when.time_since_epoch())
                .count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

bool worthRetrying(std::error_code error) {
  return error == std::errc::no_buffer_space ||
         error == std::errc::resource_unavailable_try_again ||
         error == std::errc::interrupted;
}

// A run id from the kernel's random source: another run, or another sender,
// picks the same one with a chance of 2^-64.
std::uint64_t randomRunId() {
  std::uint64_t id = 0;
  auto *at = reinterpret_cast<unsigned char *>(&id);
  std::size_t got = 0;
  while (got < sizeof id) {
    ssize_t n = getrandom(at + got, sizeof id - got, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw NetworkError(std::string("cannot draw a random run id: ") +
                         std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  return id;
}

// The end of a run: this many end datagrams, this far apart, so that one
// lost on the way still leaves the sink the sender's total.
constexpr int kEndDatagrams = 3;
constexpr std::chrono::milliseconds kEndSpacing{10};

class Streamer {
public:
  explicit Streamer(const StreamOptions &o)
      : o_(o), endpoint_(openEndpoint(0)), progress_(o.total >= 1000),
        run_(randomRunId()), lens_(kBatch, o.size) {
    if (o.iface) {
      if (auto error = endpoint_.multicast_out(*o.iface))
        throw NetworkError("cannot send multicast through " +
                           o.iface->to_string() + ": " + error.message());
    }
    if (o.segments) {
      if (auto done = endpoint_.set_segmentation(*o.segments); !done)
        throw NetworkError("cannot limit segmentation: " +
                           done.error().message());
    }
    if (o.tos) {
      if (auto error = setTos(endpoint_, *o.tos))
        throw NetworkError("cannot set TOS " + std::to_string(*o.tos) + ": " +
                           error.message());
    }
    applyGroupSending(endpoint_, o.group);
    if (auto error = endpoint_.connect(o.dest))
      throw NetworkError("cannot set destination " + o.dest.to_string() + ": " +
                         error.message());
    // The packets are filled once and reused for every batch; only the
    // header changes.
    for (std::size_t i = 0; i < kBatch; ++i) {
      auto packet = Packet::allocate();
      if (!packet)
        throw NetworkError("cannot allocate packets: " +
                           packet.error().message());
      fillStreamPattern(packet->payload().first(o.size));
      packets_.push_back(std::move(*packet));
    }
  }

  int run() {
    // The timer's default slack (50 us) is a quarter of the gap at 5000/s.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    auto start = Clock::now();
    start_ = start;
    PacingSchedule schedule(start, o_.rate, o_.total);
    // The last datagram's slot belongs to the run: N datagrams at R per
    // second take N / R seconds; a --duration ends it then in any case.
    // Unpaced, only a --duration ends it before the last datagram.
    auto end = o_.unpaced && !o_.duration ? start : schedule.dueAt(o_.total);
    if (o_.duration)
      end = std::min(end, start + std::chrono::duration_cast<Clock::duration>(
                                      *o_.duration));
    sendData(schedule, end);
    double seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    progress_.clear();
    sendEnd();
    report(seconds);
    return everySendRefused() ? kExitNetwork : kExitOk;
  }

private:
  bool pastDeadline(Clock::time_point end) const {
    return o_.duration && Clock::now() >= end;
  }

  // Every wake-up sends what falls due up to the next tick, 64 per send,
  // so that a high rate costs a wake-up per tick rather than per datagram;
  // the schedule stays absolute, so the achieved rate is the one asked.
  void sendData(const PacingSchedule &schedule, Clock::time_point end) {
    while (sent_ < o_.total && !stopRequested()) {
      auto now = Clock::now();
      // A tick sends what falls due before the next one: a run's first
      // datagrams leave together (a sink sees at once that the run is no
      // stray), and the last ones before the deadline.
      long long due =
          o_.unpaced ? o_.total : schedule.dueBy(std::min(now + o_.tick, end));
      // Past the deadline, what a late wake-up left of the last tick still
      // goes, for a tick at most; a larger backlog, of a rate out of
      // reach, does not.
      if (pastDeadline(end) &&
          (o_.unpaced || due <= sent_ || due - sent_ > lastTickWorth() ||
           now - end > tickSpan()))
        break;
      if (due <= sent_) {
        auto wake = std::max(nextTick(now), schedule.dueAt(sent_) - o_.tick);
        sleepUntil(std::min({wake, end, now + kWaitSlice}));
        continue;
      }
      sendBatch(static_cast<std::size_t>(
          std::min<long long>(due - sent_, static_cast<long long>(kBatch))));
      if (progress_.enabled())
        progress_.update(progressText());
    }
    if (sent_ == o_.total)
      while (Clock::now() < end && !stopRequested())
        sleepUntil(end);
  }

  // "stream 1200/5000 sent", unpaced "stream 1200 sent". Built by
  // appending: g++ 12 -O3 sees a false overlap (-Wrestrict) in
  // "literal" + std::string&&.
  std::string progressText() const {
    std::string text = "stream ";
    text += std::to_string(sent_);
    if (!o_.unpaced) {
      text += '/';
      text += std::to_string(o_.total);
    }
    text += " sent";
    return text;
  }

  // A tick, and never less than a millisecond.
  Clock::duration tickSpan() const {
    return std::max<Clock::duration>(o_.tick, std::chrono::milliseconds(1));
  }

  // Datagrams that fall due in one tick span.
  long long lastTickWorth() const {
    return std::llround(o_.rate *
                        std::chrono::duration<double>(tickSpan()).count()) +
           1;
  }

  // The first tick after `now` on the grid of ticks from the start.
  Clock::time_point nextTick(Clock::time_point now) const {
    if (o_.tick <= Clock::duration::zero())
      return now;
    return start_ + ((now - start_) / o_.tick + 1) * o_.tick;
  }

  void sendBatch(std::size_t n) {
    std::uint64_t now = realtimeNs();
    for (std::size_t i = 0; i < n; ++i)
      writeStreamHeader(
          packets_[i].payload(),
          {run_, static_cast<std::uint64_t>(sent_) + i, now, false});
    auto done = endpoint_.send_batch(std::span(packets_).first(n),
                                     std::span(lens_).first(n));
    if (done) {
      sent_ += static_cast<long long>(*done);
      ++sendCalls_;
      ++dataSends_;
      return;
    }
    handleSendError(done.error());
  }

  // The end datagrams carry the number sent. Each send that a refusal
  // (from an earlier datagram) stopped is made again once.
  void sendEnd() {
    auto one = std::span(packets_).first(1);
    for (int i = 0; i < kEndDatagrams; ++i) {
      if (i > 0)
        sleepUntil(Clock::now() + kEndSpacing);
      writeStreamHeader(
          packets_[0].payload(),
          {run_, static_cast<std::uint64_t>(sent_), realtimeNs(), true});
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto done = endpoint_.send_batch(one, std::span(lens_).first(1));
        if (done) {
          ++sendCalls_;
          break;
        }
        handleSendError(done.error());
      }
    }
    // A refusal of the last end datagram arrives after it: wait for it as
    // long as the end datagrams are spaced.
    auto answer = endpoint_.receive(kEndSpacing);
    if (!answer && isRefusal(answer.error()))
      ++refusals_;
  }

  void handleSendError(std::error_code error) {
    // A port unreachable from an earlier datagram (nobody listens yet)
    // fails this send; the datagrams are still due and go in the next.
    if (isRefusal(error)) {
      ++refusals_;
      return;
    }
    if (worthRetrying(error)) {
      sleepUntil(Clock::now() + std::chrono::microseconds(100));
      return;
    }
    throw NetworkError("send to " + o_.dest.to_string() +
                       " failed: " + error.message());
  }

  // Each send that went out drew a port unreachable: nobody listened at
  // any time. (Where the path limits ICMP messages, only some come back,
  // and the run counts as received somewhere.)
  bool everySendRefused() const {
    return refusals_ > 0 && refusals_ >= sendCalls_;
  }

  void report(double seconds) const {
    double n = static_cast<double>(sent_);
    double rate = seconds > 0 ? n / seconds : 0;
    double mbits =
        seconds > 0 ? n * static_cast<double>(o_.size) * 8 / seconds / 1e6 : 0;
    char run[17];
    std::snprintf(run, sizeof run, "%016" PRIx64, run_);
    std::printf("sent %s of %zu bytes to %s in %.3f s: %.1f datagrams/s, "
                "%.3f Mbit/s payload, run %s\n",
                counted(sent_, "datagram", "datagrams").c_str(), o_.size,
                o_.dest.to_string().c_str(), seconds, rate, mbits, run);
    // What the processor time goes by: sends, not datagrams.
    std::printf("in %s of up to %zu, %s\n",
                counted(dataSends_, "send", "sends").c_str(), kBatch,
                segmentedHow().c_str());
    std::fflush(stdout);
    if (fellShort(seconds, rate))
      std::fprintf(stderr, "vesk stream: reached %s/s of the %s/s asked\n",
                   groupedThousands(std::llround(rate)).c_str(),
                   groupedRate(o_.rate).c_str());
    if (everySendRefused())
      std::fprintf(stderr,
                   "vesk stream: %s refused every datagram (port "
                   "unreachable): nobody listens there\n",
                   o_.dest.to_string().c_str());
    else if (refusals_ > 0)
      std::fprintf(stderr,
                   "vesk stream: %s refused by %s (port unreachable); the "
                   "datagrams were sent again\n",
                   counted(refusals_, "send", "sends").c_str(),
                   o_.dest.to_string().c_str());
  }

  // More than 1 % below the rate asked, and at least a millisecond's worth
  // of datagrams behind, so that the wake-up of the last sleep alone never
  // counts.
  bool fellShort(double seconds, double rate) const {
    if (stopRequested() || seconds <= 0 || o_.unpaced)
      return false;
    double behind = seconds - static_cast<double>(sent_) / o_.rate;
    return rate < 0.99 * o_.rate && behind > 0.001;
  }

  // How the batches went out: segmented whole (the default), in stretches
  // of at most --segments, or datagram by datagram.
  std::string segmentedHow() const {
    if (!o_.segments || *o_.segments == 64)
      return "segmented";
    if (*o_.segments == 1)
      return "not segmented";
    return "segmented by " + std::to_string(*o_.segments);
  }

  static std::string groupedRate(double rate) {
    return rate == std::floor(rate)
               ? groupedThousands(static_cast<long long>(rate))
               : formatRate(rate);
  }

  const StreamOptions &o_;
  Endpoint endpoint_;
  Progress progress_;
  std::uint64_t run_;
  std::vector<Packet> packets_;
  std::vector<std::size_t> lens_;
  long long sent_ = 0;
  long long sendCalls_ = 0; // that sent something
  long long dataSends_ = 0; // of them, with data datagrams
  Clock::time_point start_{};
  long long refusals_ = 0;
};

} // namespace

int runStream(const Args &args) {
  ParsedArgs parsed = parseArgs(args, kOptions);
  if (parsed.help) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  StreamOptions o = parseStreamOptions(parsed);
  installStopHandlers();
  Streamer streamer(o);
  return streamer.run();
}

} // namespace vesk::cli
