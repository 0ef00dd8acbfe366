// SPDX-License-Identifier: MIT
// Endpoint lifecycle: creation, binding, broadcast permission, every failing
// step of creation, the descriptor limit, closing, and the destination table
// entry of a reused descriptor number.
#include "netns.h"
#include "vesk_test.h"

#include <fcntl.h>

#include <string>
#include <vector>

namespace {

using vt::Endpoint;
using vt::LeakCheckedTest;

class EndpointCreate : public LeakCheckedTest {};

TEST_F(EndpointCreate, SystemChosenPortOnAnyAddressWithBroadcastAllowed) {
  Endpoint ep(0);
  ASSERT_TRUE(ep.ok()) << ep.result();
  EXPECT_LT(ep.sd(), VESK_MAX_SD);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(ep.sd(), reinterpret_cast<sockaddr *>(&local), &len),
            0);
  EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_NE(local.sin_port, 0);

  int on = 0;
  len = sizeof on;
  ASSERT_EQ(getsockopt(ep.sd(), SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
  EXPECT_EQ(on, 1);
  int reuse = 1;
  len = sizeof reuse;
  ASSERT_EQ(getsockopt(ep.sd(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_EQ(reuse, 0) << "no address reuse is asked for";
  EXPECT_EQ(fcntl(ep.sd(), F_GETFL) & O_NONBLOCK, 0) << "stays blocking";
  EXPECT_EQ(fcntl(ep.sd(), F_GETFD) & FD_CLOEXEC, 0);
  int all = 1;
  len = sizeof all;
  ASSERT_EQ(getsockopt(ep.sd(), IPPROTO_IP, IP_MULTICAST_ALL, &all, &len), 0);
  EXPECT_EQ(all, 0) << "groups that other sockets joined are let in";

  if (vt::available(vt::Call::setsockopt)) {
    // Broadcast permitted, each datagram's destination reported so that
    // replies leave from the address a request reached, and only the
    // groups the endpoint joined.
    auto log = vt::sockoptLog();
    ASSERT_EQ(log.size(), 3u) << "exactly three options are set";
    const struct {
      int level, name, value;
    } expected[] = {{SOL_SOCKET, SO_BROADCAST, 1},
                    {IPPROTO_IP, IP_PKTINFO, 1},
                    {IPPROTO_IP, IP_MULTICAST_ALL, 0}};
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].fd, ep.sd());
      EXPECT_EQ(log[i].level, expected[i].level);
      EXPECT_EQ(log[i].name, expected[i].name);
      const int value = expected[i].value;
      EXPECT_EQ(
          log[i].value,
          std::vector<unsigned char>(
              reinterpret_cast<const unsigned char *>(&value),
              reinterpret_cast<const unsigned char *>(&value) + sizeof value));
    }
  }
}

// Only the low 16 bits of the port count. Explicit ports are bound in a
// namespace of the test's own, where no other process can hold them.
TEST(EndpointPortInNamespace, ExplicitPortAndAbove65535UsesLow16Bits) {
  VT_IN_NETNS([]() -> std::string {
    constexpr int kPort = 47200;
    for (int high : {0, 1, 7}) {
      const int asked = kPort + high * 65536;
      Endpoint ep(asked);
      NS_CHECK(ep.ok(), ep.result());
      NS_CHECK(veskLocalPort(ep.sd()) == kPort,
               "veskLocalPort after veskSocket(" + std::to_string(asked) +
                   ") gave " + std::to_string(veskLocalPort(ep.sd())));
      NS_CHECK(vt::boundPort(ep.sd()) == kPort, "getsockname disagrees");
    }
    return {};
  });
}

class EndpointLocalPort : public LeakCheckedTest {};

// After veskSocket(0) the port is the system's choice, the one getsockname
// reports; the endpoint really receives on it.
TEST_F(EndpointLocalPort, IsTheSystemsChoiceForPortZero) {
  Endpoint ep(0);
  ASSERT_TRUE(ep.ok()) << ep.result();
  int port = veskLocalPort(ep.sd());
  EXPECT_GT(port, 0);
  EXPECT_LE(port, 65535);
  EXPECT_EQ(port, vt::boundPort(ep.sd()));
  vt::Peer peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer.sendTo(port, "here"));
  vt::Packet p(veskRecv(ep.sd(), 1000));
  EXPECT_TRUE(p) << "nothing arrived on port " << port;
}

// What the system says of a descriptor that is no endpoint, negated.
TEST_F(EndpointLocalPort, RefusesWhatIsNoSocket) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  int closed;
  {
    Endpoint gone(0);
    ASSERT_TRUE(gone.ok()) << gone.result();
    closed = gone.sd();
  }
  struct Case {
    const char *what;
    int sd;
    int expected;
  };
  for (auto [what, sd, expected] :
       {Case{"-1", -1, -EBADF}, Case{"a closed endpoint", closed, -EBADF},
        Case{"FD_SETSIZE", FD_SETSIZE, -EBADF},
        Case{"a pipe", pipeEnds[0], -ENOTSOCK}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(veskLocalPort(sd), expected);
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

TEST_F(EndpointCreate, SamePortTwiceIsAddressInUseAndLeavesNothingOpen) {
  Endpoint first(0);
  ASSERT_TRUE(first.ok()) << first.result();
  int open = vt::openDescriptorCount();
  EXPECT_EQ(veskSocket(first.port()), -EADDRINUSE);
  EXPECT_EQ(vt::openDescriptorCount(), open);
}

// Fills descriptors up to 19 so that the library's next socket is 20.
class DescriptorsBelow20Taken {
public:
  DescriptorsBelow20Taken() {
    for (int i = 0; i < VESK_MAX_SD; ++i) {
      int fd = ::dup(0);
      if (fd < 0)
        return;
      if (fd >= VESK_MAX_SD) {
        ::close(fd);
        return;
      }
      held_.push_back(fd);
    }
  }
  ~DescriptorsBelow20Taken() {
    for (int fd : held_)
      ::close(fd);
  }
  DescriptorsBelow20Taken(const DescriptorsBelow20Taken &) = delete;
  DescriptorsBelow20Taken &operator=(const DescriptorsBelow20Taken &) = delete;

private:
  std::vector<int> held_;
};

TEST_F(EndpointCreate, DescriptorBeyondTableWritesMessageAndClosesIt) {
  testing::internal::CaptureStderr();
  int result, resultErrno;
  int openWhileFull, openAfter;
  {
    DescriptorsBelow20Taken full;
    ASSERT_GE(vt::lowestFreeDescriptor(), VESK_MAX_SD);
    openWhileFull = vt::openDescriptorCount();
    errno = 0;
    result = veskSocket(0);
    resultErrno = errno;
    openAfter = vt::openDescriptorCount();
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, -1);
  // -1 is also -EPERM; errno tells the full table apart.
  EXPECT_EQ(resultErrno, EMFILE) << std::strerror(resultErrno);
  EXPECT_EQ(openAfter, openWhileFull) << "the descriptor above 19 stayed open";
  EXPECT_EQ(err, "INTERNAL ERROR sd > OPEN_MAX\n");
  EXPECT_EQ(err.size(), 29u);
  if (vt::available(vt::Call::setsockopt)) {
    EXPECT_EQ(vt::calls(vt::Call::setsockopt), 0);
    EXPECT_EQ(vt::calls(vt::Call::bind), 0);
  }
}

// One failing step of creation: what it returns and what the library calls.
struct CreateFault {
  const char *name;
  vt::Call call;
  int err;
  int expected;
  long setsockopts, binds; // calls that still happen
  bool clearsEntry;        // the descriptor was obtained, so its entry is
                           // cleared before the failure
  int skip = 0;            // calls of `call` that succeed before it fails
};
void PrintTo(const CreateFault &row, std::ostream *os) { *os << row.name; }

class EndpointCreateFault : public LeakCheckedTest,
                            public testing::WithParamInterface<CreateFault> {};

// The failing call's error number is the result (-1 for errno 0), nothing
// later is attempted, the descriptor is closed again, and a descriptor once
// obtained has had its remembered destination cleared. That entry is seen
// through a send on the closed number: a remembered destination would make
// it a sendto, none makes it a plain send. Both only meet a closed
// descriptor, and the interposer's guard refuses a send to a group anyway.
TEST_P(EndpointCreateFault, ReturnsErrorAndClosesDescriptor) {
  const CreateFault &f = GetParam();
  VT_REQUIRE(f.call);
  int number;
  {
    Endpoint previous(0);
    ASSERT_TRUE(previous.ok()) << previous.result();
    number = previous.sd();
    ASSERT_EQ(veskConnect(number, vt::ipv4(239, 1, 2, 3), 600), 0);
  }
  ASSERT_EQ(vt::lowestFreeDescriptor(), number);
  vt::reset();
  int open = vt::openDescriptorCount();

  vt::failNext(f.call, f.err, 1, f.skip);
  EXPECT_EQ(veskSocket(0), f.expected);
  EXPECT_EQ(vt::openDescriptorCount(), open);
  EXPECT_EQ(vt::calls(vt::Call::setsockopt), f.setsockopts);
  EXPECT_EQ(vt::calls(vt::Call::bind), f.binds);

  EXPECT_LT(veskSend(number, "x", 1), 0);
  auto sends = vt::sendLog();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].addressed, !f.clearsEntry);
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, EndpointCreateFault,
    testing::Values(
        CreateFault{"socket", vt::Call::socket, EMFILE, -EMFILE, 0, 0, false},
        CreateFault{"socketErrnoZero", vt::Call::socket, 0, -1, 0, 0, false},
        CreateFault{"broadcast", vt::Call::setsockopt, ENOPROTOOPT,
                    -ENOPROTOOPT, 1, 0, true},
        CreateFault{"broadcastErrnoZero", vt::Call::setsockopt, 0, -1, 1, 0,
                    true},
        CreateFault{"pktinfo", vt::Call::setsockopt, ENOPROTOOPT, -ENOPROTOOPT,
                    2, 0, true, 1},
        CreateFault{"multicastAll", vt::Call::setsockopt, ENOPROTOOPT,
                    -ENOPROTOOPT, 3, 0, true, 2},
        CreateFault{"bind", vt::Call::bind, EACCES, -EACCES, 3, 1, true},
        CreateFault{"bindErrnoZero", vt::Call::bind, 0, -1, 3, 1, true}),
    [](const auto &row) { return std::string(row.param.name); });

// A socket refused with EPERM (a sandbox's answer) gives -1, as a full
// table does; errno tells the two apart.
TEST_F(EndpointCreate, RefusedSocketLeavesItsErrnoBehindMinusOne) {
  VT_REQUIRE(vt::Call::socket);
  vt::failNext(vt::Call::socket, EPERM);
  errno = 0;
  EXPECT_EQ(veskSocket(0), -1);
  EXPECT_EQ(errno, EPERM) << std::strerror(errno);
}

// The error number is read before the descriptor is closed: a close that
// changes errno must not change the result.
TEST_F(EndpointCreate, ErrorIsTakenBeforeTheClose) {
  VT_REQUIRE(vt::Call::close);
  int number = vt::lowestFreeDescriptor();
  vt::failNext(vt::Call::bind, EACCES);
  vt::failNext(vt::Call::close, EIO);
  EXPECT_EQ(veskSocket(0), -EACCES);
  EXPECT_EQ(vt::calls(vt::Call::close), 1) << "the descriptor is closed once";
  ::close(number); // the faked close left it open
}

class EndpointClose : public LeakCheckedTest {};

TEST_F(EndpointClose, ClosesAndRefusesDescriptorsNotOpen) {
  int sd = veskSocket(0);
  ASSERT_GE(sd, 0);
  int open = vt::openDescriptorCount();
  EXPECT_EQ(veskClose(sd), 0);
  EXPECT_EQ(vt::openDescriptorCount(), open - 1);
  EXPECT_EQ(veskClose(sd), -EBADF);
  EXPECT_EQ(veskClose(-1), -EBADF);
}

TEST_F(EndpointClose, FailureWithErrnoZeroIsMinusOne) {
  VT_REQUIRE(vt::Call::close);
  Endpoint ep(0);
  ASSERT_TRUE(ep.ok()) << ep.result();
  vt::failNext(vt::Call::close, 0);
  EXPECT_EQ(veskClose(ep.sd()), -1);
}

class EndpointReuse : public LeakCheckedTest {};

// A number that held a group destination, closed and handed out again,
// starts with none: a send is then refused for want of a destination
// instead of going to the old group.
TEST_F(EndpointReuse, ReusedDescriptorStartsWithoutRememberedDestination) {
  VT_REQUIRE(vt::Call::sendto); // the guard keeps a faulty send on this host
  int number;
  {
    Endpoint old(0);
    ASSERT_TRUE(old.ok()) << old.result();
    number = old.sd();
    ASSERT_EQ(veskConnect(number, vt::ipv4(239, 1, 2, 3), 600), 0);
  }
  Endpoint reused(0);
  ASSERT_EQ(reused.sd(), number);
  vt::reset();
  EXPECT_EQ(veskSend(reused.sd(), "x", 1), -EDESTADDRREQ);
  auto sends = vt::sendLog();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_FALSE(sends[0].addressed);
}

} // namespace
