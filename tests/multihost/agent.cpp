// SPDX-License-Identifier: MIT
#include "agent.h"

#include "vesk.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace netbed {
namespace {

using Clock = std::chrono::steady_clock;

// One endpoint and the commands that work on it.
class AgentState {
public:
  explicit AgentState(Channel &channel) : channel_(channel) {}

  // False once the test asked the agent to end.
  bool handle(const std::string &line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "quit") {
      reply(0);
      return false;
    }
    reply(run(verb, in));
    return true;
  }

  int sd() const noexcept { return sd_; }

  // Takes one datagram per call, so agentRole() gets back to the commands between two datagrams.
  // It is called once poll() has reported the endpoint readable.
  void receiveOne() {
    uint32_t ip = 0;
    uint16_t port = 0;
    VeskPkt p = veskRecvFrom(sd_, 0, &ip, &port);
    if (p == nullptr)
      return;
    int len = std::min(veskPktLen(p), VESK_PAYLOAD_MAX);
    std::string text(static_cast<const char *>(veskBufPtr(p)),
                     static_cast<std::size_t>(len));
    // The channel ends a message at a newline, so one inside the payload would split the report. A
    // payload "a\nb" is therefore reported as "a b". Only this copy changes, and an echo sends the
    // packet's own bytes.
    std::replace(text.begin(), text.end(), '\n', ' ');
    channel_.send("got " + dotted(ip) + " " + std::to_string(port) + " " +
                  text);
    if (echo_)
      veskReturnPacket(p, len);
    veskFreePacket(p);
  }

private:
  static std::string rest(std::istringstream &in) {
    std::string text;
    std::getline(in >> std::ws, text);
    return text;
  }

  int run(const std::string &verb, std::istringstream &in) {
    std::string a;
    int port = 0;
    if (verb == "socket" || verb == "shared") {
      in >> port;
      // The result is both kept and sent as the reply. A negative one leaves the agent without an
      // endpoint to poll.
      sd_ = verb == "socket" ? veskSocket(port) : veskSocketShared(port);
      return sd_;
    }
    if (verb == "close") {
      int rc = veskClose(sd_);
      sd_ = -1;
      return rc;
    }
    if (verb == "ifin") {
      in >> a;
      // This call takes no socket, so "ifin" also works before "socket". Its reply is a constant
      // 0.
      veskSetIfMcastInp(parseAddress(a));
      return 0;
    }
    if (verb == "join" || verb == "leave" || verb == "ifout") {
      in >> a;
      uint32_t addr = parseAddress(a);
      if (verb == "join")
        return veskJoinMcast(sd_, addr);
      if (verb == "leave")
        return veskLeaveMcast(sd_, addr);
      return veskSetIfMcastOut(sd_, addr);
    }
    if (verb == "ttl" || verb == "loop") {
      int value = 0;
      in >> value;
      return verb == "ttl" ? veskSetMcastTtl(sd_, value)
                           : veskSetMcastLoop(sd_, value);
    }
    if (verb == "connect") {
      in >> a >> port;
      return veskConnect(sd_, parseAddress(a), port);
    }
    if (verb == "send") {
      std::string text = rest(in);
      return veskSend(sd_, text.data(), static_cast<int>(text.size()));
    }
    if (verb == "sendto") {
      in >> a >> port;
      std::string text = rest(in);
      VeskPkt p = veskAllocPacket();
      if (p == nullptr)
        return -1;
      std::memcpy(veskBufPtr(p), text.data(), text.size());
      return veskSendPktTo(sd_, p, static_cast<int>(text.size()),
                           parseAddress(a), port);
    }
    if (verb == "echo") {
      int on = 0;
      in >> on;
      echo_ = on != 0;
      return 0;
    }
    // The exception leaves agentRole() without an "rc" line, so the waiting call() in the test
    // fails too.
    throw std::runtime_error("agent: unknown command " + verb);
  }

  void reply(int rc) { channel_.send("rc " + std::to_string(rc)); }

  Channel &channel_;
  int sd_ = -1;
  bool echo_ = false;
};

std::optional<Datagram> parseDatagram(const std::string &line) {
  // "got ADDR PORT TEXT"
  std::istringstream in(line);
  std::string verb, addr;
  unsigned port = 0;
  // A result line fails here: in "rc 0" the 0 is read as the address and no port follows.
  if (!(in >> verb >> addr >> port) || verb != "got")
    return std::nullopt;
  Datagram d;
  d.from = parseAddress(addr);
  d.port = static_cast<uint16_t>(port);
  // Only this one blank is dropped, so blanks that begin the payload survive, and an empty payload
  // gives an empty text.
  in.get(); // the one space before the payload
  std::getline(in, d.text);
  return d;
}

} // namespace

// Returns 0 after "quit" or once the test's end is closed, 2 when poll() fails and 3 when the
// lifetime ran out.
int agentRole(Channel &channel, Millis lifetime) {
  AgentState agent(channel);
  auto deadline = Clock::now() + lifetime;
  while (Clock::now() < deadline) {
    pollfd fds[2] = {{channel.fd(), POLLIN, 0}, {agent.sd(), POLLIN, 0}};
    nfds_t n = agent.sd() >= 0 ? 2 : 1;
    // A line already read into the channel's buffer no longer makes its descriptor readable, so
    // poll() must not sleep on it. Otherwise the 100 ms limit lets the deadline be checked
    // regularly.
    int wait = channel.hasBufferedLine() ? 0 : 100;
    if (::poll(fds, n, wait) < 0 && errno != EINTR)
      return 2;
    if (n == 2 && (fds[1].revents & POLLIN) != 0)
      agent.receiveOne();
    while (auto line = channel.receive(Millis(0)))
      if (!agent.handle(*line))
        return 0;
    // Checked after the loop above, so commands that arrived before the close are still carried
    // out.
    if (channel.closed())
      return 0;
  }
  return 3; // outlived its time
}

Agent::Agent(Host &host)
    : host_(&host),
      process_(host.spawn([](Channel &ch) { return agentRole(ch); })) {}

Agent::~Agent() {
  // The answer to "quit" is not read. An agent that has not ended after two seconds is killed.
  process_.send("quit");
  if (!process_.wait(Millis(2000)))
    process_.kill();
}

std::optional<int> Agent::readLine(Millis timeout, bool &gotLine) {
  // Tells the two nullopt cases apart: true means a datagram was logged and reading may go on,
  // false that no line came.
  gotLine = false;
  auto line = process_.receive(timeout);
  if (!line)
    return std::nullopt;
  gotLine = true;
  if (auto d = parseDatagram(*line)) {
    log_.push_back(std::move(*d));
    return std::nullopt;
  }
  if (line->rfind("rc ", 0) == 0)
    return std::stoi(line->substr(3));
  throw std::runtime_error("agent in " + host_->name() +
                           ": unexpected line: " + *line);
}

int Agent::call(std::string_view command, Millis timeout) {
  if (!process_.send(command))
    throw std::runtime_error("agent in " + host_->name() + " is gone");
  // One deadline covers all reads, so datagrams arriving ahead of the result are logged without
  // extending the wait.
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    bool gotLine;
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (auto rc = readLine(left, gotLine))
      return *rc;
    if (!gotLine)
      break;
  }
  throw std::runtime_error("agent in " + host_->name() + ": no answer to `" +
                           std::string(command) + "`");
}

void Agent::drain() {
  bool gotLine = true;
  while (gotLine)
    if (readLine(Millis(0), gotLine))
      throw std::runtime_error("agent in " + host_->name() +
                               ": result without a command");
}

std::optional<Datagram> Agent::waitFor(std::string_view text, Millis timeout,
                                       std::optional<uint32_t> from) {
  auto deadline = Clock::now() + timeout;
  // Entries before this index have been compared already, so each pass looks only at new ones. The
  // search starts at the oldest entry and removes nothing: a second wait for the same text returns
  // the first match again at once.
  std::size_t checked = 0;
  for (;;) {
    for (; checked < log_.size(); ++checked)
      if (log_[checked].text == text && (!from || log_[checked].from == *from))
        return log_[checked];
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    bool gotLine;
    if (readLine(left, gotLine))
      throw std::runtime_error("agent in " + host_->name() +
                               ": result without a command");
    if (!gotLine) // time-out, or the agent is gone
      return std::nullopt;
  }
}

bool Agent::saw(std::string_view text) {
  drain();
  return std::any_of(log_.begin(), log_.end(),
                     [&](const Datagram &d) { return d.text == text; });
}

// The reference is to the live log, which later calls extend, so iterators into it may not survive
// them.
const std::vector<Datagram> &Agent::received() {
  drain();
  return log_;
}

} // namespace netbed
