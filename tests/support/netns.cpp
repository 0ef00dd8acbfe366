// SPDX-License-Identifier: MIT
#include "netns.h"

#include "interpose.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

namespace vt::netns {
namespace {

// The child's end of the report pipe.
int reportFd = -1;

// Reads errno at the moment of the call, so it has to directly follow the failed call. In the
// functions below, the returned text is built before a local IoctlSocket's destructor runs close,
// so that close cannot change the reason.
std::string sysError(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

// Sends the kind byte and then the text, looping because a write to a pipe may take only part of
// it. The kind byte makes even an empty success message one byte long, which lets run() tell a
// pass from a child that died. _exit skips the exit handlers and stdio flushing of the forked test
// process.
[[noreturn]] void report(char kind, const std::string &message) {
  std::string out(1, kind);
  out += message;
  const char *p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(reportFd, p, left);
    if (n <= 0)
      break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(0);
}

// A plain socket for interface ioctls; closed on every way out.
class IoctlSocket {
public:
  // A failed socket call leaves -1 here, and the ioctl that follows then fails and reports it.
  IoctlSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~IoctlSocket() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  IoctlSocket(const IoctlSocket &) = delete;
  IoctlSocket &operator=(const IoctlSocket &) = delete;
  int fd() const { return fd_; }

private:
  int fd_;
};

ifreq namedRequest(const char *name) {
  ifreq req{};
  // The request starts zeroed and one byte is held back, so the name stays terminated; a longer
  // one is cut to fit.
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  return req;
}

std::string bringUp(const char *name) {
  IoctlSocket s;
  ifreq req = namedRequest(name);
  // The current flags are read first so that IFF_UP is added to them instead of replacing them.
  if (::ioctl(s.fd(), SIOCGIFFLAGS, &req) != 0)
    return sysError(std::string("SIOCGIFFLAGS ") + name);
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (::ioctl(s.fd(), SIOCSIFFLAGS, &req) != 0)
    return sysError(std::string("SIOCSIFFLAGS ") + name);
  return {};
}

std::string setAddress(const char *name, unsigned long request,
                       const char *dotted) {
  IoctlSocket s;
  ifreq req = namedRequest(name);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, dotted, &sin.sin_addr);
  // The address, netmask and broadcast fields of ifreq share one union, so filling ifr_addr serves
  // whichever of these `request` sets.
  std::memcpy(&req.ifr_addr, &sin, sizeof sin);
  if (::ioctl(s.fd(), request, &req) != 0)
    return sysError(std::string("address ioctl ") + dotted);
  return {};
}

// Appends one attribute to a netlink message of capacity `cap`.
rtattr *addAttr(nlmsghdr *msg, std::size_t cap, unsigned short type,
                const void *data, std::size_t len) {
  // rta_len holds the unpadded length, while the message grows by the aligned one: "dummy" without
  // its terminator gives 4 + 5 = 9, and the message advances by 12.
  std::size_t attrLen = RTA_LENGTH(len);
  // An attribute that does not fit gives null and leaves the message as it was.
  if (NLMSG_ALIGN(msg->nlmsg_len) + RTA_ALIGN(attrLen) > cap)
    return nullptr;
  auto *rta = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(msg) +
                                         NLMSG_ALIGN(msg->nlmsg_len));
  rta->rta_type = type;
  rta->rta_len = static_cast<unsigned short>(attrLen);
  if (len > 0)
    std::memcpy(RTA_DATA(rta), data, len);
  msg->nlmsg_len =
      static_cast<uint32_t>(NLMSG_ALIGN(msg->nlmsg_len) + RTA_ALIGN(attrLen));
  return rta;
}

// Sends one request to rtnetlink and reads its acknowledgement; "" on
// success, else `what` and the reason.
std::string netlinkRequest(nlmsghdr *msg, const std::string &what) {
  // Each request gets a socket of its own, so no reply to an earlier request can be waiting on it.
  int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (nl < 0)
    return sysError("netlink socket");
  std::string error;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, msg, msg->nlmsg_len, 0,
               reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
    error = sysError("netlink send");
  } else {
    alignas(nlmsghdr) char answer[1024];
    ssize_t n = ::recv(nl, answer, sizeof answer, 0);
    auto *ack = reinterpret_cast<nlmsghdr *>(answer);
    if (n < 0) {
      error = sysError("netlink receive");
    } else if (ack->nlmsg_type == NLMSG_ERROR) {
      auto *err = static_cast<nlmsgerr *>(NLMSG_DATA(ack));
      // An acknowledgement is an NLMSG_ERROR message with error 0; a refusal carries a negated
      // errno.
      if (err->error != 0)
        error = what + ": " + std::strerror(-err->error);
    }
  }
  ::close(nl);
  return error;
}

// Creates a link of the given kind through rtnetlink; "" on success.
std::string createLink(const char *name, const char *kind) {
  alignas(nlmsghdr) char buf[512] = {};
  auto *msg = reinterpret_cast<nlmsghdr *>(buf);
  msg->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  msg->nlmsg_type = RTM_NEWLINK;
  // NLM_F_ACK makes the kernel answer on success too; without it the recv in netlinkRequest would
  // block. NLM_F_EXCL turns an existing link of that name into an error.
  msg->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  msg->nlmsg_seq = 1;
  auto *info = static_cast<ifinfomsg *>(NLMSG_DATA(msg));
  info->ifi_family = AF_UNSPEC;
  addAttr(msg, sizeof buf, IFLA_IFNAME, name, std::strlen(name) + 1);
  // Starts as an empty container. The kind attribute appended next becomes its content once the
  // length is widened below.
  rtattr *linkinfo = addAttr(msg, sizeof buf, IFLA_LINKINFO, nullptr, 0);
  addAttr(msg, sizeof buf, IFLA_INFO_KIND, kind, std::strlen(kind));
  // For "vt0" and "dummy": headers 32 bytes, name attribute up to 40, container header up to 44,
  // kind up to 56. The container starts at 40, so its length becomes 16.
  linkinfo->rta_len = static_cast<unsigned short>(
      buf + msg->nlmsg_len - reinterpret_cast<char *>(linkinfo));
  return netlinkRequest(msg, std::string("cannot create a ") + kind + " link");
}

// Creates vt0, of the dummy kind or else ifb; "" on success.
std::string createTestLink() {
  std::string dummy = createLink("vt0", "dummy");
  if (dummy.empty())
    return {};
  // Kernels without the dummy driver often still have ifb, which serves
  // as well: a broadcast send loops back to local sockets before the
  // device is reached.
  if (std::string ifb = createLink("vt0", "ifb"); !ifb.empty())
    return dummy + "; " + ifb;
  return {};
}

std::string enterNamespace() {
  int flags = CLONE_NEWNET;
  // Without root, a new user namespace supplies the privileges needed to configure the new network
  // namespace. Making one requires a single-threaded process, which the child is just after fork.
  if (::geteuid() != 0)
    flags |= CLONE_NEWUSER;
  if (::unshare(flags) != 0)
    return sysError("network namespaces cannot be made here (unshare)");
  return {};
}

} // namespace

std::string addBroadcastInterface() { return addInterface(true); }

std::string addInterface(bool withBroadcast) {
  if (std::string e = createTestLink(); !e.empty())
    return e;
  for (auto [request, address] :
       {std::pair{SIOCSIFADDR, "198.18.0.1"},
        std::pair{SIOCSIFNETMASK, "255.255.255.0"},
        std::pair{SIOCSIFBRDADDR,
                  withBroadcast ? "198.18.0.255" : "0.0.0.0"}}) {
    if (std::string e = setAddress("vt0", request, address); !e.empty())
      return e;
  }
  return bringUp("vt0");
}

// Creates vt0 itself, so it is an alternative to addInterface: a second creation in the same
// namespace fails.
std::string addInterfaceAddress(const AddressForm &form) {
  if (std::string e = createTestLink(); !e.empty())
    return e;
  alignas(nlmsghdr) char buf[256] = {};
  auto *msg = reinterpret_cast<nlmsghdr *>(buf);
  msg->nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  msg->nlmsg_type = RTM_NEWADDR;
  msg->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  msg->nlmsg_seq = 2;
  auto *info = static_cast<ifaddrmsg *>(NLMSG_DATA(msg));
  info->ifa_family = AF_INET;
  info->ifa_prefixlen = static_cast<unsigned char>(form.prefix);
  info->ifa_index = ::if_nametoindex("vt0");
  in_addr local{}, peer{}, broadcast{};
  inet_pton(AF_INET, form.local, &local);
  // Without a peer, IFA_ADDRESS repeats the local address, which is how rtnetlink describes an
  // ordinary address.
  inet_pton(AF_INET, form.peer != nullptr ? form.peer : form.local, &peer);
  addAttr(msg, sizeof buf, IFA_LOCAL, &local, sizeof local);
  addAttr(msg, sizeof buf, IFA_ADDRESS, &peer, sizeof peer);
  if (form.broadcast != nullptr) {
    inet_pton(AF_INET, form.broadcast, &broadcast);
    addAttr(msg, sizeof buf, IFA_BROADCAST, &broadcast, sizeof broadcast);
  }
  if (std::string e = netlinkRequest(msg, "cannot add the address"); !e.empty())
    return e;
  return bringUp("vt0");
}

std::string addDefaultRoute() {
  IoctlSocket s;
  rtentry route{};
  auto *any = reinterpret_cast<sockaddr_in *>(&route.rt_dst);
  any->sin_family = AF_INET;
  reinterpret_cast<sockaddr_in *>(&route.rt_genmask)->sin_family = AF_INET;
  char device[] = "vt0";
  route.rt_dev = device;
  route.rt_flags = RTF_UP;
  if (::ioctl(s.fd(), SIOCADDRT, &route) != 0)
    return sysError("default route through vt0");
  return {};
}

// Works only in the child, where run() has set reportFd.
void skip(const std::string &reason) { report('S', reason); }

// `body` runs in a forked copy of the process, so what it changes in memory is lost to the test;
// only its returned text comes back through the pipe.
Outcome run(const std::function<std::string()> &body, int timeout_s) {
  int fds[2];
  // Close-on-exec keeps a program started by the body from holding the write end open and delaying
  // the end of the report.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return {Outcome::failed, sysError("pipe")};
  pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {Outcome::failed, sysError("fork")};
  }
  if (child == 0) {
    ::close(fds[0]);
    reportFd = fds[1];
    // Trouble in preparing the namespace is reported as a skip, whereas trouble in the body counts
    // as a failure.
    if (std::string e = enterNamespace(); !e.empty())
      report('S', e);
    if (std::string e = bringUp("lo"); !e.empty())
      report('S', "loopback of the new namespace: " + e);
    // Changes the child's copy of the guard only; the parent's setting is untouched.
    setGroupSendsAllowed(true);
    std::string failure;
    try {
      failure = body();
    } catch (const std::exception &e) {
      failure = std::string("exception: ") + e.what();
    }
    report(failure.empty() ? 'P' : 'F', failure);
  }

  ::close(fds[1]);
  // The parent's own write end had to be closed first, or the read below would never see the end
  // of the stream.
  std::string message;
  bool timedOut = false;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  for (;;) {
    // Rounded down to whole milliseconds, so a remainder under 1 ms already counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    // Covers both an expired wait and one interrupted by a signal.
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0)
      continue; // re-check the deadline
    char chunk[512];
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0)
      break; // the child closed its end: done
    message.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The kill must precede waitpid, which would otherwise wait for a stuck child without limit.
  if (timedOut)
    ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);

  if (timedOut)
    return {Outcome::failed, "the namespace child did not finish within " +
                                 std::to_string(timeout_s) + " s"};
  // report() sends at least the kind byte, so nothing received means the child ended some other
  // way, such as a crash.
  if (message.empty()) {
    std::string how =
        WIFSIGNALED(status)
            ? "killed by signal " + std::to_string(WTERMSIG(status))
            : "exit status " + std::to_string(WEXITSTATUS(status));
    return {Outcome::failed,
            "the namespace child ended without a report (" + how + ")"};
  }
  // "Fno route" becomes kind F with the message "no route"; any kind other than P or S counts as a
  // failure.
  char kind = message[0];
  message.erase(0, 1);
  if (kind == 'P')
    return {Outcome::passed, message};
  if (kind == 'S')
    return {Outcome::skipped, message};
  return {Outcome::failed, message};
}

} // namespace vt::netns
