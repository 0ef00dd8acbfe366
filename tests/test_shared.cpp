// SPDX-License-Identifier: MIT
// Shared endpoints: port sharing asked for before the bind, and what the
// system then makes of a port that several endpoints share. Every sharer
// gets each group and broadcast datagram, unicast is spread by sender (all
// of one sender's datagrams to one endpoint), plain and shared endpoints
// never mix, and neither do users. Traffic with fixed ports and group sends
// runs in network namespaces of the tests' own.
#include "netns.h"
#include "vesk.hpp"
#include "vesk_test.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vt::Endpoint;
using vt::LeakCheckedTest;
using vt::Packet;

const uint32_t kGroup = vt::ipv4(239, 255, 21, 1);
const uint32_t kSubnetBroadcast = vt::ipv4(198, 18, 0, 255); // of vt0
constexpr int kPort = 47210; // in a namespace of the test's own

int optionOf(int sd, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(sd, SOL_SOCKET, name, &value, &len) != 0)
    return -1;
  return value;
}

// Owns a descriptor made by veskSocketShared.
class SharedEndpoint {
public:
  explicit SharedEndpoint(int port)
      : asked_(port), sd_(veskSocketShared(port)) {}
  ~SharedEndpoint() {
    if (sd_ >= 0)
      veskClose(sd_);
  }
  SharedEndpoint(const SharedEndpoint &) = delete;
  SharedEndpoint &operator=(const SharedEndpoint &) = delete;
  int sd() const { return sd_; }
  bool ok() const { return sd_ >= 0; }
  int port() const { return ok() ? veskLocalPort(sd_) : 0; }
  std::string result() const {
    return "veskSocketShared(" + std::to_string(asked_) +
           ") = " + std::to_string(sd_);
  }

private:
  int asked_;
  int sd_;
};

class SharedCreate : public LeakCheckedTest {};

// Broadcast and destination reports as for veskSocket, then the sharing,
// which the system honours only when it is set before the bind.
TEST_F(SharedCreate, AsksForSharingBeforeTheBindAndNothingElse) {
  SharedEndpoint ep(0);
  ASSERT_TRUE(ep.ok()) << ep.result();
  EXPECT_LT(ep.sd(), VESK_MAX_SD);
  EXPECT_GT(ep.port(), 0);
  EXPECT_EQ(optionOf(ep.sd(), SO_REUSEPORT), 1);
  EXPECT_EQ(optionOf(ep.sd(), SO_REUSEADDR), 0) << "only the port is shared";
  EXPECT_EQ(optionOf(ep.sd(), SO_BROADCAST), 1);
  int all = 0;
  socklen_t len = sizeof all;
  ASSERT_EQ(getsockopt(ep.sd(), IPPROTO_IP, IP_MULTICAST_ALL, &all, &len), 0);
  EXPECT_EQ(all, 1) << "a sharer that refused other groups could lose its own";
  EXPECT_EQ(optionOf(ep.sd(), SO_LOCK_FILTER), 0) << "the filter can change";
  EXPECT_EQ(fcntl(ep.sd(), F_GETFL) & O_NONBLOCK, 0) << "stays blocking";
  if (vt::available(vt::Call::setsockopt)) {
    auto log = vt::sockoptLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].name, SO_BROADCAST);
    EXPECT_EQ(log[1].name, IP_PKTINFO);
    EXPECT_EQ(log[2].level, SOL_SOCKET);
    EXPECT_EQ(log[2].name, SO_REUSEPORT);
    // The group filter, before the bind: no group datagram gets in first.
    EXPECT_EQ(log[3].level, SOL_SOCKET);
    EXPECT_EQ(log[3].name, SO_ATTACH_FILTER);
  }
}

// A refused step returns its error, closes the descriptor, and a refused
// sharing or group filter stops before the bind, so no unshared or
// unfiltered endpoint is left bound.
TEST_F(SharedCreate, EachFailingStepIsReportedAndClosesTheDescriptor) {
  struct Case {
    const char *what;
    vt::Call call;
    int skip; // calls of `call` that succeed first
    int err;
    long options, binds;
  };
  for (const Case &c :
       {Case{"sharing", vt::Call::setsockopt, 2, ENOPROTOOPT, 3, 0},
        Case{"filter", vt::Call::setsockopt, 3, ENOMEM, 4, 0},
        Case{"bind", vt::Call::bind, 0, EACCES, 4, 1}}) {
    SCOPED_TRACE(c.what);
    if (!vt::available(c.call))
      GTEST_SKIP() << "this build cannot interpose the call";
    vt::reset();
    int open = vt::openDescriptorCount();
    vt::failNext(c.call, c.err, 1, c.skip);
    EXPECT_EQ(veskSocketShared(0), -c.err);
    EXPECT_EQ(vt::openDescriptorCount(), open);
    EXPECT_EQ(vt::calls(vt::Call::setsockopt), c.options);
    EXPECT_EQ(vt::calls(vt::Call::bind), c.binds);
  }
}

// A plain endpoint never shares: whichever comes second is refused and
// leaves nothing open. Two shared ones do share.
TEST_F(SharedCreate, PlainAndSharedOnOnePortRefuseEachOtherEitherOrder) {
  struct Case {
    const char *what;
    int (*first)(int);
    int (*second)(int);
    int expected; // of the second; >= 0: a descriptor
  };
  for (const Case &c :
       {Case{"plain, then shared", veskSocket, veskSocketShared, -EADDRINUSE},
        Case{"shared, then plain", veskSocketShared, veskSocket, -EADDRINUSE},
        Case{"shared, then shared", veskSocketShared, veskSocketShared, 0}}) {
    SCOPED_TRACE(c.what);
    int first = c.first(0);
    ASSERT_GE(first, 0);
    int open = vt::openDescriptorCount();
    int second = c.second(veskLocalPort(first));
    if (c.expected < 0) {
      EXPECT_EQ(second, c.expected);
      EXPECT_EQ(vt::openDescriptorCount(), open);
    } else {
      EXPECT_GE(second, 0);
      EXPECT_EQ(veskLocalPort(second), veskLocalPort(first));
      veskClose(second);
    }
    veskClose(first);
  }
}

// The reply leaves from the address the request reached, and the packet
// tells that address, as on a plain endpoint.
TEST_F(SharedCreate, RepliesFromTheAddressTheRequestReached) {
  SharedEndpoint ep(0);
  ASSERT_TRUE(ep.ok()) << ep.result();
  vt::Peer peer;
  ASSERT_TRUE(peer.ok());
  const uint32_t reached = vt::ipv4(127, 0, 0, 21);
  ASSERT_TRUE(peer.sendTo(ep.port(), "ping", reached));
  Packet req(veskRecv(ep.sd(), 1000));
  ASSERT_TRUE(req) << "the request did not arrive";
  uint32_t dest = 0;
  EXPECT_EQ(veskPktDest(req.get(), &dest), 0);
  EXPECT_EQ(dest, reached);
  veskReturnPacket(req.get(), 4);
  vt::Peer::Datagram reply = peer.receive();
  ASSERT_TRUE(reply.received);
  EXPECT_EQ(reply.bytes, "ping");
  EXPECT_EQ(reply.from, reached);
}

// The C++ face: open_shared shares where open refuses, and its errors read
// as open's do.
TEST_F(SharedCreate, CppOpenSharedSharesAndRefusesAPlainEndpoint) {
  auto first = vesk::Endpoint::open_shared();
  ASSERT_TRUE(first) << first.error().message();
  const std::uint16_t port = first->local_port().value_or(0);
  ASSERT_NE(port, 0);
  auto second = vesk::Endpoint::open_shared(port);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->local_port().value_or(0), port);
  EXPECT_EQ(vesk::Endpoint::open(port).error(), std::errc::address_in_use);

  auto plain = vesk::Endpoint::open();
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(
      vesk::Endpoint::open_shared(plain->local_port().value_or(0)).error(),
      std::errc::address_in_use);

  // A descriptor beyond the table reads as the table's refusal, as from
  // open().
  std::vector<int> held;
  for (int fd = ::dup(0); fd >= 0 && held.size() < VESK_MAX_SD; fd = ::dup(0)) {
    held.push_back(fd);
    if (fd >= VESK_MAX_SD - 1)
      break;
  }
  testing::internal::CaptureStderr();
  auto beyond = vesk::Endpoint::open_shared();
  std::string err = testing::internal::GetCapturedStderr();
  for (int fd : held)
    ::close(fd);
  EXPECT_EQ(beyond.error(), vesk::errc::descriptor_table_full)
      << beyond.error().message();
  EXPECT_EQ(err, "INTERNAL ERROR sd > OPEN_MAX\n");
}

// ---------------------------------------------------------------------------
// Several processes in one namespace
// ---------------------------------------------------------------------------

// A line-by-line conversation over a socket pair between this process and
// a forked child of it. The child runs `body` and ends; the parent kills and
// reaps a child that is still running when the Child goes.
class Child {
public:
  explicit Child(const std::function<void(Child &)> &body) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      fd_ = ends[1];
      body(*this);
      ::_exit(0);
    }
    ::close(ends[1]);
    fd_ = ends[0];
    if (pid_ < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Child() {
    if (fd_ >= 0)
      ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  bool ok() const { return fd_ >= 0; }
  // The descriptor that leads to the other side.
  int channel() const { return fd_; }

  void send(const std::string &line) {
    std::string out = line + "\n";
    const char *p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n <= 0)
        return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // The next line, or nothing if none came within timeout_ms.
  std::optional<std::string> receive(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (auto at = pending_.find('\n'); at != std::string::npos) {
        std::string line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      pollfd pfd{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) != 1)
        return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0)
        return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
};

// The payloads each endpoint received, in order of arrival.
using Arrivals = std::vector<std::vector<std::string>>;

// Shared endpoints on kPort, each joined to kGroup, with room for the whole
// run queued (the amounts stay below the default room anyway).
struct Members {
  std::vector<int> sds;
  std::string failure;

  explicit Members(int count) {
    for (int i = 0; i < count; ++i) {
      int sd = veskSocketShared(kPort);
      if (sd < 0) {
        failure = "endpoint " + std::to_string(i) +
                  ": veskSocketShared = " + std::to_string(sd);
        return;
      }
      sds.push_back(sd);
      int room = 1 << 20;
      ::setsockopt(sd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
      if (int rc = veskJoinMcast(sd, kGroup); rc != 0) {
        failure = "join: " + std::to_string(rc);
        return;
      }
    }
  }
  ~Members() {
    for (int sd : sds)
      veskClose(sd);
  }
  Members(const Members &) = delete;
  Members &operator=(const Members &) = delete;

  // Everything queued on each endpoint; an endpoint is done when nothing
  // more comes within 200 ms.
  Arrivals drain() const {
    Arrivals got(sds.size());
    for (std::size_t i = 0; i < sds.size(); ++i) {
      for (int n = 0; n < 10000; ++n) {
        Packet p(veskRecv(sds[i], 200));
        if (!p)
          break;
        got[i].push_back(p.text(veskPktLen(p.get())));
      }
    }
    return got;
  }
};

// How a run is laid out: so many endpoints, in one process or spread over
// two (the child holds count / 2 of them).
struct Layout {
  int endpoints;
  int processes;
};
void PrintTo(const Layout &l, std::ostream *os) {
  *os << l.endpoints << " endpoints in " << l.processes << " processes";
}

// Opens the layout's endpoints in this process and, for two processes, in a
// child; then `send` runs, then every endpoint is drained. Returns what
// each endpoint received (this process's first), or sets `failure`.
Arrivals runShared(const Layout &layout, const std::function<bool()> &send,
                   std::string &failure) {
  veskSetIfMcastInp(vt::ipv4(127, 0, 0, 1));
  const int inChild = layout.processes == 2 ? layout.endpoints / 2 : 0;
  std::optional<Child> child;
  if (inChild > 0) {
    child.emplace([inChild](Child &parent) {
      Members mine(inChild);
      parent.send(mine.failure.empty() ? "ready" : "failed " + mine.failure);
      if (!mine.failure.empty() || parent.receive(10000) != "go")
        return;
      Arrivals got = mine.drain();
      for (std::size_t i = 0; i < got.size(); ++i)
        for (const std::string &payload : got[i])
          parent.send(std::to_string(i) + " " + payload);
      parent.send("end");
    });
    if (!child->ok()) {
      failure = "cannot fork";
      return {};
    }
    std::optional<std::string> ready = child->receive(5000);
    if (ready != "ready") {
      failure = "child: " + ready.value_or("no answer");
      return {};
    }
  }
  Members mine(layout.endpoints - inChild);
  if (!mine.failure.empty()) {
    failure = mine.failure;
    return {};
  }
  if (!send()) {
    failure = "a send failed: " + std::string(std::strerror(errno));
    return {};
  }
  Arrivals got = mine.drain();
  if (child) {
    child->send("go");
    Arrivals theirs(static_cast<std::size_t>(inChild));
    for (int lines = 0; lines < 100000; ++lines) {
      std::optional<std::string> line = child->receive(10000);
      if (!line) {
        failure = "the child did not report its arrivals";
        return {};
      }
      if (*line == "end")
        break;
      std::size_t space = line->find(' ');
      theirs.at(std::stoul(line->substr(0, space)))
          .push_back(line->substr(space + 1));
    }
    got.insert(got.end(), theirs.begin(), theirs.end());
  }
  return got;
}

// A socket of the test's own that sends group datagrams out through
// loopback and may send broadcasts.
class GroupSender {
public:
  GroupSender() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    in_addr lo{};
    lo.s_addr = vt::kLoopback;
    int on = 1;
    ok_ = fd_ >= 0 &&
          ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) == 0 &&
          ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
  }
  ~GroupSender() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  GroupSender(const GroupSender &) = delete;
  GroupSender &operator=(const GroupSender &) = delete;
  bool ok() const { return ok_; }
  bool send(const std::string &s, uint32_t to) const {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = to;
    dst.sin_port = htons(kPort);
    return ::sendto(fd_, s.data(), s.size(), 0,
                    reinterpret_cast<sockaddr *>(&dst),
                    sizeof dst) == static_cast<ssize_t>(s.size());
  }

private:
  int fd_;
  bool ok_ = false;
};

std::string listed(const std::vector<std::string> &payloads) {
  std::string out;
  for (const std::string &p : payloads)
    out += (out.empty() ? "" : " ") + p;
  return out;
}

class SharedPort : public testing::TestWithParam<Layout> {};

// Every sharer gets its own copy of each group datagram and each subnet
// broadcast: all of them, once each.
TEST_P(SharedPort, EveryEndpointReceivesEveryGroupDatagramAndBroadcast) {
  const Layout layout = GetParam();
  VT_IN_NETNS([layout]() -> std::string {
    if (std::string e = vt::netns::addBroadcastInterface(); !e.empty())
      vt::netns::skip("no broadcast interface: " + e);
    constexpr int kEach = 16;
    std::vector<std::string> expected;
    for (int i = 0; i < kEach; ++i) {
      expected.push_back("group " + std::to_string(i));
      expected.push_back("broadcast " + std::to_string(i));
    }
    GroupSender sender;
    NS_CHECK(sender.ok(), "sender set-up");
    std::string failure;
    Arrivals got = runShared(
        layout,
        [&] {
          for (int i = 0; i < kEach; ++i)
            if (!sender.send(expected[2 * i], kGroup) ||
                !sender.send(expected[2 * i + 1], kSubnetBroadcast))
              return false;
          return true;
        },
        failure);
    NS_CHECK(failure.empty(), failure);
    NS_CHECK(got.size() == static_cast<std::size_t>(layout.endpoints),
             "endpoints reported: " + std::to_string(got.size()));
    for (std::size_t i = 0; i < got.size(); ++i)
      NS_CHECK(got[i] == expected, "endpoint " + std::to_string(i) +
                                       " received: " + listed(got[i]));
    return {};
  });
}

// Unicast goes to one sharer per datagram, chosen by the sender's address
// and port: every datagram arrives once, all of one sender's at the same
// endpoint, and the senders are spread over more than one endpoint.
TEST_P(SharedPort, UnicastIsSpreadBySenderNoneLostNoneTwice) {
  const Layout layout = GetParam();
  VT_IN_NETNS([layout]() -> std::string {
    constexpr int kSenders = 64, kEach = 3;
    // Made once the endpoints are, which need descriptors below 20.
    std::vector<std::unique_ptr<vt::Peer>> senders;
    std::string failure;
    Arrivals got = runShared(
        layout,
        [&] {
          for (int s = 0; s < kSenders; ++s) {
            senders.push_back(std::make_unique<vt::Peer>());
            if (!senders.back()->ok())
              return false;
          }
          for (int i = 0; i < kEach; ++i)
            for (int s = 0; s < kSenders; ++s)
              if (!senders[static_cast<std::size_t>(s)]->sendTo(
                      kPort, std::to_string(s) + "." + std::to_string(i)))
                return false;
          return true;
        },
        failure);
    NS_CHECK(failure.empty(), failure);
    NS_CHECK(got.size() == static_cast<std::size_t>(layout.endpoints),
             "endpoints reported: " + std::to_string(got.size()));

    std::map<std::string, int> copies;
    std::map<std::string, std::set<std::size_t>> endpointsOfSender;
    std::set<std::size_t> used;
    for (std::size_t e = 0; e < got.size(); ++e) {
      for (const std::string &payload : got[e]) {
        ++copies[payload];
        endpointsOfSender[payload.substr(0, payload.find('.'))].insert(e);
        used.insert(e);
      }
    }
    for (int s = 0; s < kSenders; ++s) {
      const std::string sender = std::to_string(s);
      for (int i = 0; i < kEach; ++i) {
        const std::string payload = sender + "." + std::to_string(i);
        NS_CHECK(copies[payload] == 1, payload + " arrived " +
                                           std::to_string(copies[payload]) +
                                           " times");
      }
      NS_CHECK(endpointsOfSender[sender].size() == 1,
               "sender " + sender + " reached " +
                   std::to_string(endpointsOfSender[sender].size()) +
                   " endpoints");
    }
    NS_CHECK(copies.size() == static_cast<std::size_t>(kSenders * kEach),
             "unexpected datagrams: " + std::to_string(copies.size()));
    // 64 flows all hashed to one of n endpoints: about n^-63, never seen.
    NS_CHECK(used.size() > 1, "every sender reached the same endpoint");
    return {};
  });
}

INSTANTIATE_TEST_SUITE_P(Layouts, SharedPort,
                         testing::Values(Layout{2, 1}, Layout{3, 1},
                                         Layout{2, 2}, Layout{3, 2}),
                         [](const auto &row) {
                           return std::to_string(row.param.endpoints) + "In" +
                                  std::to_string(row.param.processes) +
                                  "Processes";
                         });

// The system shares a port only between sockets of one user: a shared
// endpoint of another user on the same port is refused, while one of its
// own elsewhere is made.
TEST(SharedUsers, AnotherUsersSharedEndpointIsAddressInUse) {
  VT_IN_NETNS([]() -> std::string {
    SharedEndpoint mine(kPort);
    NS_CHECK(mine.ok(), mine.result());
    SharedEndpoint alsoMine(kPort);
    NS_CHECK(alsoMine.ok(), "same user: " + alsoMine.result());
    Child other([](Child &parent) {
      constexpr uid_t kNobody = 65534;
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        parent.send(std::string("skip cannot become another user: ") +
                    std::strerror(errno));
        return;
      }
      int onTheirs = veskSocketShared(kPort);
      int elsewhere = veskSocketShared(kPort + 1);
      parent.send(std::to_string(onTheirs) + " " + std::to_string(elsewhere));
    });
    NS_CHECK(other.ok(), "cannot fork");
    std::optional<std::string> answer = other.receive(5000);
    NS_CHECK(answer.has_value(), "the other user's process did not answer");
    if (answer->rfind("skip ", 0) == 0)
      vt::netns::skip(answer->substr(5));
    const std::size_t space = answer->find(' ');
    const int onTheirs = std::stoi(answer->substr(0, space));
    const int elsewhere = std::stoi(answer->substr(space + 1));
    NS_CHECK(elsewhere >= 0,
             "the other user cannot make a shared endpoint at all: " + *answer);
    NS_CHECK(onTheirs == -EADDRINUSE,
             "the other user's endpoint on the port: " + *answer);
    return {};
  });
}

// Many processes of one user each open shared endpoints on port 0 at the
// same time: every endpoint gets a port of its own, and a datagram sent to
// an endpoint's port reaches that endpoint and no other. The system alone
// would let a shared bind to port 0 land on a port another shared endpoint
// holds.
constexpr int kPortZeroProcesses = 64;
constexpr int kPortZeroEndpoints = 12; // per process, within the table

// In a child: closes every descriptor it inherited but the channel, so that
// the endpoints find numbers below VESK_MAX_SD.
void keepOnly(int fd) {
  for (int d = 3; d < 1024; ++d)
    if (d != fd)
      ::close(d);
}

// In a child: opens the endpoints, reports their ports, waits for "go",
// then checks that each endpoint received exactly the one datagram naming
// it ("process:index") and nothing else.
void portZeroChild(Child &parent, int process) {
  keepOnly(parent.channel());
  std::vector<int> sds;
  std::string ports = "ports";
  for (int i = 0; i < kPortZeroEndpoints; ++i) {
    int sd = veskSocketShared(0);
    if (sd < 0) {
      parent.send("error veskSocketShared(0) = " + std::to_string(sd));
      return;
    }
    sds.push_back(sd);
    ports += " " + std::to_string(veskLocalPort(sd));
  }
  parent.send(ports);
  if (parent.receive(20000) != std::optional<std::string>("go"))
    return;
  std::string wrong;
  for (int i = 0; i < kPortZeroEndpoints; ++i) {
    const std::string mine = std::to_string(process) + ":" + std::to_string(i);
    int own = 0;
    // The datagrams were all sent before "go": whatever is queued now is
    // all this endpoint gets.
    for (int n = 0; n < 4; ++n) {
      VeskPkt p =
          veskRecv(sds[static_cast<std::size_t>(i)], own == 0 ? 2000 : 0);
      if (p == nullptr)
        break;
      std::string got(static_cast<const char *>(p),
                      static_cast<std::size_t>(veskPktLen(p)));
      veskFreePacket(p);
      if (got == mine)
        ++own;
      else
        wrong += " endpoint " + mine + " got " + got + ";";
    }
    if (own != 1)
      wrong += " endpoint " + mine + " got its own " + std::to_string(own) +
               " times;";
  }
  parent.send(wrong.empty() ? "ok" : "wrong" + wrong);
}

TEST(SharedPortZero, ManyProcessesGetPortsOfTheirOwnAndOnlyTheirDatagrams) {
  VT_IN_NETNS([]() -> std::string {
    std::vector<std::unique_ptr<Child>> children;
    for (int c = 0; c < kPortZeroProcesses; ++c) {
      children.push_back(std::make_unique<Child>(
          [c](Child &parent) { portZeroChild(parent, c); }));
      NS_CHECK(children.back()->ok(), "cannot fork");
    }
    // Which endpoints (process:index) hold each port.
    std::map<int, std::vector<std::string>> holders;
    for (int c = 0; c < kPortZeroProcesses; ++c) {
      std::optional<std::string> line =
          children[static_cast<std::size_t>(c)]->receive(20000);
      NS_CHECK(line.has_value(),
               "process " + std::to_string(c) + " did not report");
      NS_CHECK(line->rfind("ports ", 0) == 0, *line);
      std::istringstream in(line->substr(6));
      int port = 0;
      for (int i = 0; in >> port; ++i)
        holders[port].push_back(std::to_string(c) + ":" + std::to_string(i));
    }
    std::string twice;
    for (const auto &[port, names] : holders)
      if (names.size() > 1) {
        twice += " " + std::to_string(port) + " (";
        for (const std::string &n : names)
          twice += " " + n;
        twice += " )";
      }
    vt::Peer sender;
    NS_CHECK(sender.ok(), "no sender");
    for (const auto &[port, names] : holders)
      for (const std::string &n : names)
        NS_CHECK(sender.sendTo(port, n),
                 "cannot send to " + std::to_string(port));
    for (auto &child : children)
      child->send("go");
    std::string misdelivered;
    for (int c = 0; c < kPortZeroProcesses; ++c) {
      std::optional<std::string> result =
          children[static_cast<std::size_t>(c)]->receive(20000);
      if (!result || *result != "ok")
        misdelivered += " process " + std::to_string(c) + ": " +
                        result.value_or("no answer") + "\n";
    }
    NS_CHECK(twice.empty(), "ports handed out more than once:" + twice);
    NS_CHECK(misdelivered.empty(),
             "datagrams reached other endpoints:\n" + misdelivered);
    return {};
  });
}

} // namespace
