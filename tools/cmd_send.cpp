// SPDX-License-Identifier: MIT
// vesk send: sends text or standard input to a unicast, broadcast or
// multicast destination, and optionally prints the replies.
#include "commands.h"
#include "format.h"
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <span>

namespace vesk::cli {

namespace {

constexpr const char *kHelp =
    "usage: vesk send ADDRESS:PORT [TEXT...] [--raw] [--wait MS] [--port P]\n"
    "                 [--iface A] [--interval MS] [--hex] [--ttl N]\n"
    "                 [--no-loop]\n"
    "\n"
    "Sends TEXT (words joined by spaces) as one datagram, or else standard\n"
    "input: one datagram per line without its newline, or with --raw in\n"
    "chunks of at most 1472 bytes. ADDRESS may be unicast, the broadcast\n"
    "address of a local interface, or a multicast group.\n"
    "\n"
    "  --raw          send standard input in chunks of up to 1472 bytes\n"
    "  --wait MS, -w  wait MS milliseconds (or 2s, ...) after the last\n"
    "                 datagram and print the replies (exit 1 if none came;\n"
    "                 a closed port is reported as refused)\n"
    "  --port P, -p   local UDP port to send from (default: any)\n"
    "  --iface A      interface address for outgoing multicast\n"
    "  --interval MS, -i  pause between datagrams in ms (or 0.5s, ...;\n"
    "                 default 0); a receiver that falls behind drops\n"
    "                 datagrams, nothing resends them\n"
    "  --hex, -x      print replies as hex bytes\n"
    "  --ttl N        multicast: hops the datagrams may take, 0..255\n"
    "                 (default 1, this link; 0 keeps them on this host)\n"
    "  --no-loop      multicast: members on this host do not get them\n";

// The last field says whether the option takes a value: --wait does, --raw does not.
const std::vector<Option> kOptions = {
    {"raw", 0, false},  {"wait", 'w', true},     {"port", 'p', true},
    {"iface", 0, true}, {"interval", 'i', true}, {"hex", 'x', false},
    {"ttl", 0, true},   {"no-loop", 0, false},
};

// An absent text means standard input, which is not the same as an empty one: an empty TEXT
// argument still makes one datagram without payload.
struct SendOptions {
  Address dest;
  std::optional<std::string> text;
  bool raw = false;
  // With 0 the replies already queued while sending are printed, but there is no wait after the
  // last datagram.
  long long waitMs = -1; // -1: do not wait for replies
  uint16_t localPort = 0;
  std::optional<Ipv4> iface;
  long long intervalMs = 0;
  PayloadStyle style = PayloadStyle::Text;
  GroupSending group;
};

// Starts at 1 because word 0 is the address: {"A:P", "hello", "world"} gives "hello world". With
// the address alone the result is empty.
std::string joinWords(const std::vector<std::string> &words) {
  std::string out;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (i > 1)
      out += ' ';
    out += words[i];
  }
  return out;
}

SendOptions parseSendOptions(const ParsedArgs &parsed) {
  if (parsed.positionals.empty())
    throw UsageError("missing ADDRESS:PORT");
  SendOptions o;
  o.dest = parseDestination(parsed.positionals[0]);
  if (parsed.positionals.size() > 1) {
    o.text = joinWords(parsed.positionals);
    // Measured after joining, so the spaces between the words count towards the limit.
    if (o.text->size() > VESK_PAYLOAD_MAX)
      throw UsageError("text is " + std::to_string(o.text->size()) +
                       " bytes, more than 1472 fit in a datagram");
  }
  o.raw = parsed.has("raw");
  if (o.raw && o.text)
    throw UsageError("--raw reads standard input; give no TEXT with it");
  // The default of -1 lies outside the accepted 0..3600000, so it can only mean that --wait was
  // not given.
  o.waitMs = millisecondsOption(parsed, "wait", "--wait", -1, 0, 3'600'000);
  if (auto p = parsed.value("port"))
    o.localPort = parsePort(*p, "--port");
  if (auto a = parsed.value("iface"))
    o.iface = parseIpv4(*a, "--iface");
  o.intervalMs =
      millisecondsOption(parsed, "interval", "--interval", 0, 0, 3'600'000);
  if (parsed.has("hex"))
    o.style = PayloadStyle::Hex;
  // Needs the destination, so it has to follow the parsing of o.dest.
  o.group = groupSendingOption(parsed, o.dest);
  return o;
}

// Produces the datagrams to send, one per call; false at the end.
using Source = std::function<bool(std::string &)>;

// The done flag lives in the closure, hence the mutable lambda: the first call hands out the text,
// later ones report the end. The text may be empty, so emptiness could not serve as the mark.
Source textSource(std::string text) {
  return [text = std::move(text), done = false](std::string &out) mutable {
    if (done)
      return false;
    out = text;
    done = true;
    return true;
  };
}

// An empty line becomes an empty payload, not the end of input, and a last line without a newline
// is still sent. A line that is too long throws when it is reached, after the lines before it have
// gone out.
Source lineSource() {
  return [lineNo = 0LL](std::string &out) mutable {
    if (!std::getline(std::cin, out))
      return false; // end of input, or Ctrl-C while reading
    ++lineNo;
    if (out.size() > VESK_PAYLOAD_MAX)
      throw UsageError("line " + std::to_string(lineNo) + " is " +
                       std::to_string(out.size()) +
                       " bytes, more than 1472 fit in a datagram "
                       "(--raw sends input in pieces)");
    return true;
  };
}

// The string is grown to the full chunk for fread to write into, then cut to what was read: 3000
// bytes of input give payloads of 1472, 1472 and 56. fread fills a chunk across short reads from a
// pipe, so chunk borders do not depend on how the writer split its output. End of input and a read
// error both end the source.
Source rawSource() {
  return [](std::string &out) {
    out.resize(VESK_PAYLOAD_MAX);
    std::size_t n = std::fread(out.data(), 1, out.size(), stdin);
    out.resize(n);
    return n > 0;
  };
}

// Sends what a Source yields and reads replies on the same connected endpoint, all in one thread.
// An ICMP port unreachable shows up as the error of some later send or receive, so refusals are
// counted in sendOne as well as in take.
class Sender {
public:
  // The status line is enabled just for piped or redirected input, not for typed lines or TEXT.
  explicit Sender(const SendOptions &o)
      : o_(o), endpoint_(openEndpoint(o.localPort)),
        progress_(!isatty(STDIN_FILENO) && !o.text) {
    // Has to precede connect: on Linux, connecting a UDP socket to a group already fixes the
    // source address and route, which depend on the outgoing interface.
    if (o.iface) {
      if (auto error = endpoint_.multicast_out(*o.iface))
        throw NetworkError("cannot send multicast through " +
                           o.iface->to_string() + ": " + error.message());
    }
    applyGroupSending(endpoint_, o.group);
    if (auto error = endpoint_.connect(o.dest))
      throw NetworkError("cannot set destination " + destination() + ": " +
                         error.message());
  }

  int run(const Source &next) {
    std::string payload;
    while (!stopRequested() && next(payload)) {
      // No pause before the first datagram or after the last one; the count covers accepted sends,
      // so refused ones do not start the interval.
      if (datagrams_ > 0)
        pause();
      sendOne(payload);
      printQueuedReplies();
    }
    progress_.clear();
    std::printf("sent %s, %lld bytes to %s\n",
                counted(datagrams_, "datagram", "datagrams").c_str(), bytes_,
                destination().c_str());
    // Without --wait the exit status is 0 even if datagrams were refused; the refusals are still
    // told on standard error.
    if (o_.waitMs < 0) {
      noteRefusals();
      return kExitOk;
    }
    awaitReplies();
    std::printf("received %s\n", counted(replies_, "reply", "replies").c_str());
    // After the wait, because refusals may still come in during it.
    noteRefusals();
    // Replies printed while sending count too. If there were refusals the silence is already
    // explained, so the time-out message is left out, but the status is the same.
    if (replies_ == 0) {
      if (refusals_ == 0)
        std::fprintf(stderr, "vesk send: no reply within %lld ms\n", o_.waitMs);
      return kExitNetwork;
    }
    return kExitOk;
  }

private:
  std::string destination() const { return o_.dest.to_string(); }

  void sendOne(const std::string &payload) {
    auto sent = endpoint_.send(std::as_bytes(std::span(payload)));
    // The port unreachable of an earlier datagram fails this send and is
    // then gone: the datagram is sent again once.
    if (!sent && isRefusal(sent.error())) {
      // This refusal belongs to an earlier datagram; the payload at hand has not left yet.
      ++refusals_;
      sent = endpoint_.send(std::as_bytes(std::span(payload)));
    }
    // Refused twice in a row: the datagram is given up without ending the run, and neither the
    // totals nor lastSend_ move.
    if (!sent && isRefusal(sent.error())) {
      ++refusals_;
      return;
    }
    if (!sent)
      throw NetworkError("send to " + destination() +
                         " failed: " + sent.error().message());
    ++datagrams_;
    bytes_ += static_cast<long long>(*sent);
    lastSend_ = Clock::now();
    // Short runs finish before a status line would be worth showing.
    if (datagrams_ >= 100)
      progress_.update("sent " + std::to_string(datagrams_) + " datagrams, " +
                       std::to_string(bytes_) + " bytes");
  }

  // Waits out --interval, showing replies that arrive meanwhile.
  void pause() {
    // Counted from the last send, so time spent reading input is part of the interval: with 100 ms
    // and 30 ms already gone, 70 ms remain. With the default of 0 the moment has passed and the
    // loop does not run.
    auto until = lastSend_ + std::chrono::milliseconds(o_.intervalMs);
    while (!stopRequested() && Clock::now() < until)
      take(receiveUntil(endpoint_, until));
  }

  // A reply is printed (when waiting for them), a port unreachable counted.
  void take(const Result<Received> &got) {
    // Without --wait a reply is read and dropped. Time-outs and other receive errors fall through
    // both branches and change nothing.
    if (got && o_.waitMs >= 0)
      printReply(*got);
    else if (!got && isRefusal(got.error()))
      ++refusals_;
  }

  // A closed port is told as ping tells it: refused, not silent.
  void noteRefusals() const {
    if (refusals_ > 0)
      std::fprintf(stderr,
                   "vesk send: %s refused %s (port unreachable): nobody "
                   "listens there\n",
                   destination().c_str(),
                   counted(refusals_, "datagram", "datagrams").c_str());
  }

  void printReply(const Received &d) {
    // The status line must go first, or the reply would be printed into it.
    progress_.clear();
    ++replies_;
    std::printf("reply from %s\n",
                formatDatagram(d, 0, ShowDestination::No, o_.style).c_str());
  }

  // Replies that came in while sending are shown as they are found; only
  // when waiting for them is that worth the time.
  void printQueuedReplies() {
    if (o_.waitMs < 0)
      return;
    for (;;) {
      auto got = receiveQueued(endpoint_);
      // An empty queue ends the loop here. A refusal does not, since replies may be queued behind
      // it.
      if (!got && !isRefusal(got.error()))
        return;
      take(got);
    }
  }

  // Waits out the whole time even after a reply, because a broadcast or multicast datagram can be
  // answered by several hosts. The time runs from the last accepted send.
  void awaitReplies() {
    auto deadline = lastSend_ + std::chrono::milliseconds(o_.waitMs);
    while (!stopRequested() && Clock::now() < deadline)
      take(receiveUntil(endpoint_, deadline));
  }

  const SendOptions &o_;
  Endpoint endpoint_;
  Progress progress_;
  long long datagrams_ = 0, bytes_ = 0, replies_ = 0, refusals_ = 0;
  // Starts at construction, so awaitReplies has a sensible deadline even when nothing was sent.
  Clock::time_point lastSend_ = Clock::now();
};

} // namespace

// The options are declared before the sender, which keeps a reference to them. TEXT takes
// precedence over standard input, and --raw chooses how that is cut up.
int runSend(const Args &args) {
  ParsedArgs parsed = parseArgs(args, kOptions);
  if (parsed.help) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  SendOptions o = parseSendOptions(parsed);
  installStopHandlers();
  Sender sender(o);
  Source source = o.text  ? textSource(*o.text)
                  : o.raw ? rawSource()
                          : lineSource();
  return sender.run(source);
}

} // namespace vesk::cli
