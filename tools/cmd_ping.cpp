// SPDX-License-Identifier: MIT
// vesk ping: timed round trips against an echo server.
#include "commands.h"
#include "format.h"
#include "path_info.h"
#include "progress.h"
#include "rtt_stats.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace vesk::cli {

namespace {

constexpr const char *kHelp =
    "usage: vesk ping ADDRESS:PORT [-c COUNT] [-i INTERVAL_MS] [-s SIZE]\n"
    "                 [-W TIMEOUT_MS] [-q] [--ttl N] [--no-loop]\n"
    "\n"
    "Sends numbered requests to an echo server and times the replies.\n"
    "Prints one line per reply and a summary: sent, received, refused\n"
    "(a round answered by an ICMP port unreachable, shown as \"From\n"
    "ADDRESS: port unreachable\" with the address that sent it), errors\n"
    "(rounds answered by another ICMP error, shown with its sender and\n"
    "cause: \"From 198.18.1.1: time to live exceeded\", \"...:\n"
    "fragmentation needed, MTU 1280\"), lost, duplicated, out of order,\n"
    "and min/avg/median/p99/max round-trip time.\n"
    "Ctrl-C stops early and still prints the summary. Exit status 0 when\n"
    "at least one reply came back, 1 when none did.\n"
    "\n"
    "  -c COUNT, --count COUNT  requests to send, 1..1000000 (default 5)\n"
    "  -i INTERVAL_MS, --interval INTERVAL_MS  time between requests in ms\n"
    "                  (or 0.5s, 1m, ...), 0..3600000 (default 1000); the "
    "next\n"
    "                  request also waits for the previous reply or its\n"
    "                  time-out, so -i 0 sends as fast as replies come;\n"
    "                  after the last, replies still due are awaited up\n"
    "                  to its time-out\n"
    "  -s SIZE, --size SIZE  payload bytes, 8..1472 (default 56)\n"
    "  -W TIMEOUT_MS, --timeout TIMEOUT_MS  how long to wait for each reply\n"
    "                  in ms (or 2s, ...), 1..3600000 (default 1000)\n"
    "  -q, --quiet     no line per reply, only the summary\n"
    "  --ttl N         to a group: hops the requests may take, 0..255\n"
    "                  (default 1, this link; 0 keeps them on this host)\n"
    "  --no-loop       to a group: members on this host do not get them\n";

const std::vector<Option> kOptions = {
    {"count", 'c', true},   {"interval", 'i', true}, {"size", 's', true},
    {"timeout", 'W', true}, {"quiet", 'q', false},   {"ttl", 0, true},
    {"no-loop", 0, false},
};

// Every request starts with the run's identifier and its sequence number,
// both big-endian, so replies to someone else's run or stale junk are
// recognised and ignored.
constexpr int kHeaderBytes = 8;
// Queued ICMP errors are looked at this often while a reply is awaited.
constexpr std::chrono::milliseconds kErrorCheck{10};

// Writes four bytes, highest first: 0x01020304 becomes 01 02 03 04. The cast keeps the low eight
// bits of each shifted value.
void putBigEndian(std::byte *at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<std::byte>(value >> (24 - 8 * i));
}

uint32_t getBigEndian(const std::byte *at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value = value << 8 | std::to_integer<uint32_t>(at[i]);
  return value;
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

class PingRun {
public:
  explicit PingRun(const PingOptions &options)
      : options_(options), endpoint_(openEndpoint(0)),
        sentAt_(static_cast<std::size_t>(options.count) + 1),
        replies_(static_cast<std::size_t>(options.count) + 1, 0),
        refusedRounds_(static_cast<std::size_t>(options.count) + 1, false),
        erroredRounds_(static_cast<std::size_t>(options.count) + 1, false),
        progress_(options.count > 20),
        runId_(static_cast<uint32_t>(std::random_device{}())),
        request_(static_cast<std::size_t>(options.size)) {
    applyGroupSending(endpoint_, options.group);
    if (auto error = endpoint_.connect(options.dest))
      throw NetworkError("cannot set destination " + destination() + ": " +
                         error.message());
    for (std::size_t i = kHeaderBytes; i < request_.size(); ++i)
      request_[i] = static_cast<std::byte>(i);
    putBigEndian(request_.data(), runId_);
    // ICMP errors with their sender and cause; where the system keeps no
    // queue of them, refusals are still told by the socket's error.
    errorQueue_ = !askReceiveInfo(endpoint_, VESK_INFO_ERRORS);
  }

  PingResult run() {
    std::printf("PING %s: %d data bytes\n", destination().c_str(),
                options_.size);
    start_ = Clock::now();
    for (long long seq = 1; seq <= options_.count && !stopRequested(); ++seq) {
      sendRequest(seq);
      bool last = seq == options_.count;
      waitBeforeNext(seq, last);
      progress_.update(progressText());
    }
    progress_.clear();
    result_.elapsedMs = millisecondsBetween(start_, Clock::now());
    // Moves the result out, so run() is good for one call per object.
    return std::move(result_);
  }

private:
  std::string destination() const { return options_.dest.to_string(); }

  std::size_t index(long long seq) const {
    return static_cast<std::size_t>(seq);
  }

  void sendRequest(long long seq) {
    putBigEndian(request_.data() + 4, static_cast<uint32_t>(seq));
    sentAt_[index(seq)] = Clock::now();
    ++result_.sent;
    auto sent = endpoint_.send(request_);
    sendFailed_ = !sent;
    if (sent)
      return;
    // A pending port unreachable of an earlier round can surface here
    // instead of at the receive: the request did not go out, and the round
    // is refused. Any other failure loses the request; the run goes on.
    if (takeReports(seq))
      return;
    if (isRefusal(sent.error())) {
      refuse(seq);
    } else {
      report("seq=" + std::to_string(seq) +
             ": send failed: " + sent.error().message());
      ++failedSends_;
    }
  }

  // The destination said no one holds the port: the round is settled.
  // `line` names who said so.
  void refuse(long long seq, const std::string &line) {
    if (refusedRounds_[index(seq)] || replies_[index(seq)] > 0)
      return;
    refusedRounds_[index(seq)] = true;
    ++result_.refused;
    if (!options_.quiet)
      report(line);
  }
  void refuse(long long seq) {
    refuse(seq, "From " + destination() + ": port unreachable");
  }

  // Another ICMP error (time exceeded, host unreachable, fragmentation
  // needed, ...) answered the round: settled too, counted as an error.
  void fail(long long seq, const NetworkReport &r) {
    if (!options_.quiet)
      report(capitalised(reportText(r)));
    if (erroredRounds_[index(seq)] || refusedRounds_[index(seq)] ||
        replies_[index(seq)] > 0)
      return;
    erroredRounds_[index(seq)] = true;
    ++result_.errors;
  }

  static std::string capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
      text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
  }

  // The queued errors answer the latest request, as a refusal does (see
  // waitBeforeNext). True when there was one.
  bool takeReports(long long seq) {
    if (!errorQueue_)
      return false;
    bool any = false;
    while (auto r = nextReport(endpoint_)) {
      any = true;
      if (isPortUnreachable(*r))
        refuse(seq, capitalised(reportText(*r)));
      else
        fail(seq, *r);
    }
    return any;
  }

  // The next request goes out once the interval has passed and the current
  // one was answered or timed out. After the last, the run waits for every
  // request still unanswered, up to the last one's time-out.
  void waitBeforeNext(long long seq, bool last) {
    Clock::time_point sent = sentAt_[index(seq)];
    Clock::time_point intervalEnd =
        last ? sent : sent + std::chrono::milliseconds(options_.intervalMs);
    Clock::time_point replyEnd =
        sent + std::chrono::milliseconds(options_.timeoutMs);
    for (;;) {
      bool settled = last ? allAnswered()
                          : sendFailed_ || replies_[index(seq)] > 0 ||
                                refusedRounds_[index(seq)] ||
                                erroredRounds_[index(seq)];
      Clock::time_point until =
          settled ? intervalEnd : std::max(intervalEnd, replyEnd);
      if (Clock::now() >= until || stopRequested())
        return;
      // A receive does not wake for a queued error: look at the queue
      // every few milliseconds.
      auto got = receiveUntil(
          endpoint_,
          errorQueue_ ? std::min(until, Clock::now() + kErrorCheck) : until);
      bool reported = takeReports(seq);
      if (got) {
        accept(*got);
      } else if (reported || isTimeOut(got.error())) {
        continue;
      } else if (isRefusal(got.error())) {
        // The refusal answers the latest request (loopback and one-hop
        // paths answer in order; a late one is the next round's, the
        // price of a socket error that names no datagram).
        refuse(seq);
      } else {
        throwUnlessTimeOutOrRefusal(got.error());
      }
    }
  }

  bool allAnswered() const {
    return result_.received + result_.refused + result_.errors + failedSends_ >=
           result_.sent;
  }

  void accept(const Received &d) {
    auto now = Clock::now();
    auto bytes = d.packet.contents();
    if (d.packet.datagram_length() != static_cast<std::size_t>(options_.size) ||
        getBigEndian(bytes.data()) != runId_)
      return; // not a reply to this run
    long long seq = getBigEndian(bytes.data() + 4);
    if (seq < 1 || seq > result_.sent)
      return;
    double rtt = millisecondsBetween(sentAt_[index(seq)], now);
    std::string note;
    if (replies_[index(seq)]++ > 0) {
      ++result_.duplicated;
      note = " (DUP!)";
    } else {
      if (refusedRounds_[index(seq)]) { // the refusal was another round's
        refusedRounds_[index(seq)] = false;
        --result_.refused;
      }
      if (erroredRounds_[index(seq)]) { // so was the error
        erroredRounds_[index(seq)] = false;
        --result_.errors;
      }
      ++result_.received;
      result_.rttMs.push_back(rtt);
      if (seq < highestSeq_) {
        ++result_.outOfOrder;
        note = " (out of order)";
      }
      highestSeq_ = std::max(highestSeq_, seq);
    }
    if (!options_.quiet) {
      progress_.clear();
      std::printf("%zu bytes from %s: seq=%lld time=%s ms%s\n", bytes.size(),
                  d.sender.to_string().c_str(), seq, formatMs(rtt).c_str(),
                  note.c_str());
    }
  }

  void report(const std::string &line) {
    progress_.clear();
    std::printf("%s\n", line.c_str());
  }

  std::string progressText() const {
    return "ping " + std::to_string(result_.sent) + "/" +
           std::to_string(options_.count) + ": " +
           std::to_string(result_.received) + " received, " +
           std::to_string(result_.sent - result_.received - result_.refused -
                          result_.errors) +
           " lost";
  }

  const PingOptions &options_;
  Endpoint endpoint_;
  std::vector<Clock::time_point> sentAt_;
  std::vector<int> replies_;
  std::vector<bool> refusedRounds_;
  std::vector<bool> erroredRounds_;
  Progress progress_;
  uint32_t runId_;
  std::vector<std::byte> request_;
  PingResult result_;
  Clock::time_point start_{};
  long long highestSeq_ = 0;
  bool sendFailed_ = false;
  long long failedSends_ = 0;
  bool errorQueue_ = false;
};

PingOptions parsePingOptions(const ParsedArgs &parsed) {
  expectPositionals(parsed, 1, "ADDRESS:PORT");
  PingOptions o;
  o.dest = parseDestination(parsed.positionals[0]);
  o.count = integerOption(parsed, "count", "-c", o.count, 1, 1'000'000);
  o.intervalMs = static_cast<int>(
      millisecondsOption(parsed, "interval", "-i", o.intervalMs, 0, 3'600'000));
  o.size = static_cast<int>(
      integerOption(parsed, "size", "-s", o.size, kHeaderBytes, 1472));
  o.timeoutMs = static_cast<int>(
      millisecondsOption(parsed, "timeout", "-W", o.timeoutMs, 1, 3'600'000));
  o.quiet = parsed.has("quiet");
  o.group = groupSendingOption(parsed, o.dest);
  return o;
}

} // namespace

PingResult pingSession(const PingOptions &options) {
  PingRun run(options);
  return run.run();
}

void printPingSummary(const PingOptions &options, const PingResult &r) {
  long long lost = r.sent - r.received - r.refused - r.errors;
  double lostPct = r.sent > 0 ? 100.0 * static_cast<double>(lost) /
                                    static_cast<double>(r.sent)
                              : 0.0;
  std::string refused =
      r.refused > 0 ? std::to_string(r.refused) + " refused, " : "";
  if (r.errors > 0)
    refused += counted(r.errors, "error", "errors") + ", ";
  std::printf("--- %s ping statistics ---\n", options.dest.to_string().c_str());
  std::printf("%lld sent, %lld received, %s%lld lost (%.1f%%), %lld "
              "duplicated, %lld out of order, time %.0f ms\n",
              r.sent, r.received, refused.c_str(), lost, lostPct, r.duplicated,
              r.outOfOrder, r.elapsedMs);
  if (r.rttMs.empty())
    return;
  RttSummary s = summarise(r.rttMs);
  std::printf("rtt min/avg/median/p99/max = %s/%s/%s/%s/%s ms\n",
              formatMs(s.min).c_str(), formatMs(s.avg).c_str(),
              formatMs(s.median).c_str(), formatMs(s.p99).c_str(),
              formatMs(s.max).c_str());
}

int runPing(const Args &args) {
  ParsedArgs parsed = parseArgs(args, kOptions);
  if (parsed.help) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  PingOptions options = parsePingOptions(parsed);
  installStopHandlers();
  PingResult result = pingSession(options);
  printPingSummary(options, result);
  // One reply is enough for success, however many requests were lost.
  return result.received > 0 ? kExitOk : kExitNetwork;
}

} // namespace vesk::cli
