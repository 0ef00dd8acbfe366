// SPDX-License-Identifier: MIT
#include "netbed.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace netbed {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kNetnsDir[] = "/run/netns/";
constexpr char kBedPrefix[] = "vbed-";
// 198.18.0.0/15, the range set aside for benchmarking networks.
constexpr uint32_t kBedRange = 0xC6120000u;
constexpr uint32_t kBedRangeMask = 0xFFFE0000u;

// ---------------------------------------------------------------------------
// Emergency cleanup: what a signal handler may still remove. The tables are
// written by one thread only; a slot is filled before it is marked in use.
// ---------------------------------------------------------------------------

constexpr int kSlots = 512;
constexpr std::size_t kPathMax = 200;
char netnsPaths[kSlots][kPathMax];
volatile sig_atomic_t netnsInUse[kSlots];
volatile sig_atomic_t rolePids[kSlots];

constexpr std::array<int, 7> kCleanupSignals = {
    SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS};
struct sigaction previousActions[NSIG];

// Async-signal-safe: kill roles, then unmount and unlink the namespace
// files, which is all `ip netns del` does. A namespace dies with its last
// reference, taking its interfaces (and so the veths' other ends) along.
void emergencyCleanup() noexcept {
  for (int i = 0; i < kSlots; ++i) {
    pid_t pid = static_cast<pid_t>(rolePids[i]);
    if (pid > 0)
      ::kill(pid, SIGKILL);
  }
  for (int i = kSlots - 1; i >= 0; --i) {
    if (!netnsInUse[i])
      continue;
    ::umount2(netnsPaths[i], MNT_DETACH);
    ::unlink(netnsPaths[i]);
    netnsInUse[i] = 0;
  }
}

void onFatalSignal(int sig) {
  emergencyCleanup();
  // Hand the signal on to whoever had it before (the default action, or a
  // sanitizer's report).
  ::sigaction(sig, &previousActions[sig], nullptr);
  ::raise(sig);
}

void installCleanupHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kCleanupSignals) {
      struct sigaction sa {};
      sa.sa_handler = onFatalSignal;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, &previousActions[sig]);
    }
    std::atexit(emergencyCleanup);
    // A role that ended early must not kill the test that writes to it.
    ::signal(SIGPIPE, SIG_IGN);
  });
}

// In a forked child: the parent's cleanup is not the child's business.
void dropCleanupHandlers() noexcept {
  for (int sig : kCleanupSignals)
    ::signal(sig, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  for (int i = 0; i < kSlots; ++i) {
    rolePids[i] = 0;
    netnsInUse[i] = 0;
  }
}

int registerNetns(const std::string &path) {
  if (path.size() >= kPathMax)
    throw std::runtime_error("netbed: namespace path too long: " + path);
  for (int i = 0; i < kSlots; ++i) {
    if (netnsInUse[i])
      continue;
    std::memcpy(netnsPaths[i], path.c_str(), path.size() + 1);
    netnsInUse[i] = 1;
    return i;
  }
  throw std::runtime_error("netbed: too many namespaces");
}

void unregisterNetns(const std::string &path) {
  for (int i = 0; i < kSlots; ++i)
    if (netnsInUse[i] && path == netnsPaths[i])
      netnsInUse[i] = 0;
}

void registerPid(pid_t pid) {
  for (int i = 0; i < kSlots; ++i) {
    if (rolePids[i] == 0) {
      rolePids[i] = pid;
      return;
    }
  }
}

void unregisterPid(pid_t pid) {
  for (int i = 0; i < kSlots; ++i)
    if (rolePids[i] == pid)
      rolePids[i] = 0;
}

// ---------------------------------------------------------------------------
// Small POSIX helpers
// ---------------------------------------------------------------------------

class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd &&o) noexcept : fd_(o.release()) {}
  Fd &operator=(Fd &&o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("netbed: pipe: ") +
                               std::strerror(errno));
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

int decodeStatus(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

// Reaps `pid` if it ended within `timeout`; the status, or nullopt.
std::optional<int> reapWithin(pid_t pid, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid)
      return decodeStatus(status);
    if (r < 0)
      return -1;
    if (Clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(Millis(2));
  }
}

int killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  auto status = reapWithin(pid, Millis(5000));
  return status.value_or(-1);
}

std::string findProgram(const std::string &name) {
  if (name.find('/') != std::string::npos)
    return name;
  std::string dirs = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string path = dir + "/" + name;
      if (::access(path.c_str(), X_OK) == 0)
        return path;
    }
    start = end + 1;
  }
  return {};
}

// In a child right after fork: keep 0-2 and the descriptors in `keep`.
void closeAllBut(std::initializer_list<int> keep) noexcept {
  int highest = 2;
  for (int fd : keep)
    highest = fd > highest ? fd : highest;
  for (int fd = 3; fd <= highest; ++fd) {
    bool kept = false;
    for (int k : keep)
      kept = kept || k == fd;
    if (!kept)
      ::close(fd);
  }
  ::close_range(static_cast<unsigned>(highest) + 1, ~0U, 0);
}

// The child side of every fork: forget the parent's cleanup, die with the
// parent, and enter the namespace if one is given.
void enterChild(pid_t parent, int netnsFd) noexcept {
  dropCleanupHandlers();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent)
    ::_exit(120);
  if (netnsFd >= 0 && ::setns(netnsFd, CLONE_NEWNET) != 0) {
    std::perror("netbed: setns");
    ::_exit(121);
  }
}

Fd openNetns(const std::string &netns) {
  std::string path = kNetnsDir + netns;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    throw std::runtime_error("netbed: cannot open " + path + ": " +
                             std::strerror(errno));
  return fd;
}

void flushOutput() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

CommandResult runIn(int netnsFd, const std::vector<std::string> &argv,
                    std::string_view input, Millis timeout) {
  CommandResult result;
  if (argv.empty())
    return result;
  std::string program = findProgram(argv[0]);
  if (program.empty()) {
    result.output = argv[0] + ": not found";
    return result;
  }
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  Pipe in, out;
  flushOutput();
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    result.output = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    enterChild(parent, netnsFd);
    ::dup2(in.read.get(), 0);
    ::dup2(out.write.get(), 1);
    ::dup2(out.write.get(), 2);
    closeAllBut({});
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  registerPid(pid);
  in.read.reset();
  out.write.reset();
  // Inputs are small (rule sets, batches): one write fits the pipe.
  if (!input.empty()) {
    ssize_t ignored = ::write(in.write.get(), input.data(), input.size());
    (void)ignored;
  }
  in.write.reset();

  auto deadline = Clock::now() + timeout;
  char buf[4096];
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out.read.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      continue;
    ssize_t n = ::read(out.read.get(), buf, sizeof buf);
    if (n <= 0)
      break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  if (timedOut) {
    result.status = killAndReap(pid);
    result.output += "\n(killed after time-out)";
  } else {
    result.status = reapWithin(pid, timeout).value_or(-1);
    if (result.status == -1)
      killAndReap(pid);
  }
  unregisterPid(pid);
  return result;
}

std::string joined(const std::vector<std::string> &argv) {
  std::string s;
  for (const auto &a : argv)
    s += (s.empty() ? "" : " ") + a;
  return s;
}

void mustRun(const std::vector<std::string> &argv) {
  CommandResult r = runCommand(argv);
  if (!r.ok())
    throw std::runtime_error("netbed: `" + joined(argv) + "` failed (" +
                             std::to_string(r.status) + "): " + r.output);
}

std::vector<std::string> linesContaining(const std::string &text,
                                         std::string_view what) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(what) != std::string::npos)
      found.push_back(line);
    start = end + 1;
  }
  return found;
}

struct Cidr {
  uint32_t address, broadcast;
  int prefix;
};

Cidr parseCidr(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos)
    throw std::runtime_error("netbed: not address/prefix: " +
                             std::string(cidr));
  Cidr c{};
  c.address = parseAddress(cidr.substr(0, slash));
  auto digits = cidr.substr(slash + 1);
  auto [p, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), c.prefix);
  if (ec != std::errc() || p != digits.data() + digits.size() ||
      c.prefix < 15 || c.prefix > 30)
    throw std::runtime_error("netbed: prefix must be 15 to 30: " +
                             std::string(cidr));
  uint32_t host = ntohl(c.address);
  if ((host & kBedRangeMask) != kBedRange)
    throw std::runtime_error("netbed: address outside 198.18.0.0/15: " +
                             std::string(cidr));
  uint32_t mask = ~0u << (32 - c.prefix);
  c.broadcast = htonl((host & mask) | ~mask);
  return c;
}

std::string randomId() {
  std::random_device rd;
  char id[8];
  std::snprintf(id, sizeof id, "%06x", rd() & 0xFFFFFFu);
  return id;
}

} // namespace

// ---------------------------------------------------------------------------
// Free functions
// ---------------------------------------------------------------------------

std::string dotted(uint32_t addr) {
  char text[INET_ADDRSTRLEN];
  in_addr in{};
  in.s_addr = addr;
  ::inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

uint32_t parseAddress(std::string_view text) {
  in_addr in{};
  std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), &in) != 1)
    throw std::runtime_error("netbed: not an IPv4 address: " + s);
  return in.s_addr;
}

std::string unavailableReason() {
  if (::geteuid() != 0)
    return "needs root to create network namespaces (not root)";
  if (findProgram("ip").empty())
    return "needs the ip command of iproute2 (not found)";
  if (::access("/proc/self/ns/net", R_OK) != 0)
    return "kernel without network namespaces";
  return {};
}

CommandResult runCommand(const std::vector<std::string> &argv,
                         std::string_view input, Millis timeout) {
  return runIn(-1, argv, input, timeout);
}

int sweepStale() {
  int removed = 0;
  DIR *dir = ::opendir(kNetnsDir);
  if (dir == nullptr)
    return 0;
  std::vector<std::string> stale;
  while (dirent *e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.substr(0, sizeof kBedPrefix - 1) != kBedPrefix)
      continue;
    auto rest = name.substr(sizeof kBedPrefix - 1);
    long pid = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || pid <= 0)
      continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      stale.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto &name : stale)
    if (runCommand({"ip", "netns", "del", name}).ok())
      ++removed;
  return removed;
}

// ---------------------------------------------------------------------------
// Channel
// ---------------------------------------------------------------------------

Channel::~Channel() {
  ::close(in_);
  ::close(out_);
}

bool Channel::send(std::string_view line) {
  std::string msg(line);
  msg += '\n';
  std::size_t done = 0;
  while (done < msg.size()) {
    ssize_t n = ::write(out_, msg.data() + done, msg.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Channel::hasBufferedLine() const {
  return buffer_.find('\n') != std::string::npos;
}

std::optional<std::string> Channel::receive(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (eof_)
      return std::nullopt;
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    pollfd p{in_, POLLIN, 0};
    int r =
        ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(in_, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// ---------------------------------------------------------------------------
// Process
// ---------------------------------------------------------------------------

struct Process::State {
  pid_t pid = -1;
  std::optional<int> status; // set once reaped
  std::unique_ptr<Channel> channel;

  void end() {
    if (status || pid <= 0)
      return;
    status = killAndReap(pid);
    unregisterPid(pid);
  }
};

Process::Process(std::shared_ptr<State> state) : state_(std::move(state)) {}

Process::~Process() {
  if (state_)
    state_->end();
}

pid_t Process::pid() const { return state_->pid; }

bool Process::send(std::string_view line) {
  return state_->channel->send(line);
}

std::optional<std::string> Process::receive(Millis timeout) {
  return state_->channel->receive(timeout);
}

bool Process::expect(std::string_view line, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() < 0)
      return false;
    auto got = receive(left);
    if (!got)
      return false;
    if (*got == line)
      return true;
  }
}

std::optional<int> Process::wait(Millis timeout) {
  if (state_->status)
    return state_->status;
  auto status = reapWithin(state_->pid, timeout);
  if (status) {
    state_->status = status;
    unregisterPid(state_->pid);
  }
  return status;
}

void Process::kill() { state_->end(); }

// ---------------------------------------------------------------------------
// Host
// ---------------------------------------------------------------------------

Process Host::spawn(Role role) {
  bed_->waitForLinks();
  Fd ns = openNetns(netns_);
  Pipe down, up; // test -> role, role -> test
  flushOutput();
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error(std::string("netbed: fork: ") +
                             std::strerror(errno));
  if (pid == 0) {
    enterChild(parent, ns.get());
    int in = down.read.get(), out = up.write.get();
    closeAllBut({in, out});
    int rc = 99;
    {
      Channel channel(in, out);
      try {
        rc = role(channel);
      } catch (const std::exception &e) {
        std::fprintf(stderr, "netbed: role in %s threw: %s\n", name_.c_str(),
                     e.what());
      } catch (...) {
        std::fprintf(stderr, "netbed: role in %s threw\n", name_.c_str());
      }
    }
    std::fflush(nullptr);
    ::_exit(rc);
  }
  registerPid(pid);
  auto state = std::make_shared<Process::State>();
  state->pid = pid;
  state->channel =
      std::make_unique<Channel>(up.read.release(), down.write.release());
  bed_->track(state);
  return Process(state);
}

CommandResult Host::exec(const std::vector<std::string> &argv,
                         std::string_view input, Millis timeout) const {
  bed_->waitForLinks();
  Fd ns = openNetns(netns_);
  return runIn(ns.get(), argv, input, timeout);
}

// ---------------------------------------------------------------------------
// Bed
// ---------------------------------------------------------------------------

Bed::Bed() {
  installCleanupHandlers();
  sweepStale();
  std::string id = randomId();
  tag_ = std::string(kBedPrefix) + std::to_string(::getpid()) + "-" + id + "-";
  linkTag_ = "vb" + id;
  switchNetns_ = tag_ + "switch";
}

Bed::~Bed() {
  try {
    teardown();
  } catch (...) {
    emergencyCleanup();
  }
}

void Bed::addNetns(const std::string &name) {
  std::string path = kNetnsDir + name;
  registerNetns(path); // before it exists: a signal may come at any time
  CommandResult r = runCommand({"ip", "netns", "add", name});
  if (!r.ok()) {
    unregisterNetns(path);
    throw std::runtime_error("netbed: ip netns add " + name + ": " + r.output);
  }
  netns_.push_back(name);
  mustRun({"ip", "-n", name, "link", "set", "lo", "up"});
}

void Bed::removeNetns(const std::string &name) {
  std::string path = kNetnsDir + name;
  if (!runCommand({"ip", "netns", "del", name}).ok()) {
    ::umount2(path.c_str(), MNT_DETACH);
    ::unlink(path.c_str());
  }
  unregisterNetns(path);
}

void Bed::track(const std::shared_ptr<Process::State> &state) {
  roles_.push_back(state);
}

Segment &Bed::addSegment(std::string name) {
  if (!switchMade_) {
    addNetns(switchNetns_);
    switchMade_ = true;
  }
  Segment &s = segments_.emplace_back();
  s.name_ = std::move(name);
  s.bridge_ = linkTag_ + "s" + std::to_string(segments_.size() - 1);
  ipSwitch({"link", "add", s.bridge_, "type", "bridge", "mcast_snooping", "0"});
  ipSwitch({"link", "set", s.bridge_, "up"});
  return s;
}

Host &Bed::addHost(std::string name) {
  Host &h = hosts_.emplace_back();
  h.bed_ = this;
  h.name_ = std::move(name);
  h.netns_ = tag_ + h.name_;
  addNetns(h.netns_);
  return h;
}

const Interface &Bed::link(Host &host, Segment &segment,
                           std::string_view cidr) {
  Cidr c = parseCidr(cidr);
  Interface itf;
  itf.name = "eth" + std::to_string(host.ifs_.size());
  itf.bridgePort = linkTag_ + "p" + std::to_string(ports_++);
  itf.cidr = std::string(cidr);
  itf.address = c.address;
  itf.broadcast = c.broadcast;
  itf.prefix = c.prefix;
  itf.segment = &segment;
  itf.host = &host;
  ipSwitch({"link", "add", itf.bridgePort, "type", "veth", "peer", "name",
            itf.name, "netns", host.netns_});
  ipSwitch({"link", "set", itf.bridgePort, "master", segment.bridge_, "up"});
  ip(host, {"addr", "add", itf.cidr, "brd", "+", "dev", itf.name});
  ip(host, {"link", "set", itf.name, "up"});
  host.ifs_.push_back(std::move(itf));
  expectUp(host.ifs_.back(), true, true);
  return host.ifs_.back();
}

void Bed::ip(const Host &host, std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "-n", host.netns_});
  mustRun(args);
}

void Bed::ipSwitch(std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "-n", switchNetns_});
  mustRun(args);
}

void Bed::setLinkUp(const Interface &itf, bool up) {
  ip(*itf.host, {"link", "set", itf.name, up ? "up" : "down"});
  if (up) {
    expectUp(itf, true, true);
    waitForLinks();
  }
}

void Bed::setPortUp(const Interface &itf, bool up) {
  ipSwitch({"link", "set", itf.bridgePort, up ? "up" : "down"});
  if (up) {
    expectUp(itf, true, true);
    waitForLinks();
  }
}

void Bed::expectUp(const Interface &itf, bool hostEnd, bool portEnd) {
  if (hostEnd)
    pending_.push_back({itf.host->netns(), itf.name, false});
  if (portEnd)
    pending_.push_back({switchNetns_, itf.bridgePort, true});
}

// A link end works once its operational state is up, it has left the
// no-op queue it starts with, and, for a bridge port, the port forwards.
static bool working(const std::string &line, bool bridgePort) {
  return line.find(" state UP ") != std::string::npos &&
         line.find("qdisc noop") == std::string::npos &&
         (!bridgePort ||
          line.find("bridge_slave state forwarding") != std::string::npos);
}

void Bed::waitForLinks(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (!pending_.empty()) {
    std::vector<std::string> spaces;
    for (const auto &end : pending_)
      if (std::find(spaces.begin(), spaces.end(), end.netns) == spaces.end())
        spaces.push_back(end.netns);
    for (const auto &ns : spaces) {
      CommandResult r =
          runCommand({"ip", "-n", ns, "-d", "-o", "link", "show"});
      std::erase_if(pending_, [&](const LinkEnd &end) {
        if (end.netns != ns)
          return false;
        for (const auto &line : linesContaining(r.output, ": " + end.name))
          if (line.find(": " + end.name + "@") != std::string::npos ||
              line.find(": " + end.name + ":") != std::string::npos)
            return working(line, end.bridgePort);
        return false;
      });
    }
    if (pending_.empty())
      return;
    if (Clock::now() >= deadline)
      throw std::runtime_error(
          "netbed: links not working after " + std::to_string(timeout.count()) +
          " ms: " + pending_.front().netns + " " + pending_.front().name);
    std::this_thread::sleep_for(Millis(5));
  }
}

std::vector<std::string> Bed::teardown() {
  for (auto &weak : roles_)
    if (auto state = weak.lock())
      state->end();
  roles_.clear();
  pending_.clear();
  for (auto it = netns_.rbegin(); it != netns_.rend(); ++it)
    removeNetns(*it);
  netns_.clear();
  hosts_.clear();
  segments_.clear();
  switchMade_ = false;
  return leftovers(tag_, linkTag_);
}

std::vector<std::string> Bed::leftovers(std::string_view tag,
                                        std::string_view linkTag) {
  std::vector<std::string> left;
  CommandResult ns = runCommand({"ip", "netns", "list"});
  for (auto &line : linesContaining(ns.output, tag))
    left.push_back("netns: " + line);
  CommandResult links = runCommand({"ip", "-o", "link", "show"});
  for (auto &line : linesContaining(links.output, linkTag))
    left.push_back("link: " + line);
  if (!ns.ok() || !links.ok())
    left.push_back("cannot list: " + ns.output + links.output);
  return left;
}

} // namespace netbed
