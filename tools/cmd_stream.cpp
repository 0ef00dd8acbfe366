// SPDX-License-Identifier: MIT
// vesk stream: numbered, timestamped datagrams paced to a rate, for vesk
// sink (or any reader of the header) to measure the path with.
#include "commands.h"
#include "format.h"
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
    "usage: vesk stream ADDRESS:PORT [--rate PPS | --bitrate RATE]\n"
    "                   [--size BYTES] [--duration S | --count N] [--iface A]\n"
    "                   [--ttl N] [--no-loop] [--segments N]\n"
    "\n"
    "Sends numbered datagrams to a unicast, broadcast or multicast address,\n"
    "paced to a rate on an absolute schedule (a late send is made up by\n"
    "sending the datagrams due in one batch), then three end datagrams 10 ms\n"
    "apart that carry the number sent, and prints what it sent, the rate\n"
    "it achieved and the run id. Each datagram starts with a 32-byte header\n"
    "in network byte order: magic \"VSTM\", format version 1, flags (bit 0:\n"
    "end datagram), 2 reserved bytes, run id (random, 64 bits), sequence\n"
    "number (from 0; in an end datagram the number sent; 64 bits), send time\n"
    "(CLOCK_REALTIME, nanoseconds, 64 bits); a fill pattern follows. vesk\n"
    "sink counts what arrives. The duration is a deadline: when the rate\n"
    "cannot be reached, standard error says what was. Ctrl-C stops early\n"
    "and still prints the result. Exit status 1 when the destination\n"
    "refused every datagram (port unreachable).\n"
    "\n"
    "  --rate PPS, -r      datagrams per second, 1..10000000 (default 1000)\n"
    "  --bitrate RATE, -b  UDP payload bits per second instead, e.g. 800k,\n"
    "                      50M, 1.5G; gives a rate of 1..10000000 datagrams/s\n"
    "  --size BYTES, -s    datagram payload, 32..1472 (default 64)\n"
    "  --duration S, -d    seconds to send for, 0.001..86400 (default 1)\n"
    "  --count N, -c       datagrams to send instead, however long it takes,\n"
    "                      1..4294967296\n"
    "  --iface A           interface address for outgoing multicast\n"
    "  --ttl N             multicast: hops the datagrams may take, 0..255\n"
    "                      (default 1, this link; 0 keeps them on this host)\n"
    "  --no-loop           multicast: members on this host do not get them\n"
    "  --segments N        most datagrams of one segmented send, 1..64\n"
    "                      (default 64; 1: no segmentation, so that filters\n"
    "                      and policers on this host count each datagram)\n";

const std::vector<Option> kOptions = {
    {"rate", 'r', true},     {"bitrate", 'b', true}, {"size", 's', true},
    {"duration", 'd', true}, {"count", 'c', true},   {"iface", 0, true},
    {"ttl", 0, true},        {"no-loop", 0, false},  {"segments", 0, true},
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
  if (auto r = parsed.value("rate"))
    o.rate = parseDecimal(*r, "--rate", kMinRate, kMaxRate);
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
      seconds = parseDecimal(*d, "--duration", 0.001, 86'400);
    o.duration = std::chrono::duration<double>(seconds);
    o.total = std::max(1LL, std::llround(o.rate * seconds));
    if (o.total > kMaxDatagrams)
      throw UsageError("--duration " + *parsed.value("duration") + " at " +
                       formatRate(o.rate) + " datagrams/s is " +
                       std::to_string(o.total) + " datagrams, more than the " +
                       std::to_string(kMaxDatagrams) + " sequence numbers");
  }
  if (auto a = parsed.value("iface"))
    o.iface = parseIpv4(*a, "--iface");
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
    PacingSchedule schedule(start, o_.rate, o_.total);
    // The last datagram's slot belongs to the run: N datagrams at R per
    // second take N / R seconds; a --duration ends it then in any case.
    auto end = schedule.dueAt(o_.total);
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

  void sendData(const PacingSchedule &schedule, Clock::time_point end) {
    while (sent_ < o_.total && !stopRequested() && !pastDeadline(end)) {
      long long due = schedule.dueBy(Clock::now());
      if (due <= sent_) {
        sleepUntil(
            std::min({schedule.dueAt(sent_), end, Clock::now() + kWaitSlice}));
        continue;
      }
      sendBatch(static_cast<std::size_t>(
          std::min<long long>(due - sent_, static_cast<long long>(kBatch))));
      if (progress_.enabled())
        progress_.update("stream " + std::to_string(sent_) + "/" +
                         std::to_string(o_.total) + " sent");
    }
    if (sent_ == o_.total)
      while (Clock::now() < end && !stopRequested())
        sleepUntil(end);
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
    if (stopRequested() || seconds <= 0)
      return false;
    double behind = seconds - static_cast<double>(sent_) / o_.rate;
    return rate < 0.99 * o_.rate && behind > 0.001;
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
