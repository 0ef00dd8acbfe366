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
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace netbed {
namespace {

using Clock = std::chrono::steady_clock;

// The trailing slash lets a path be made by appending a namespace name. Here `ip netns` keeps one
// mount point per named namespace.
constexpr char kNetnsDir[] = "/run/netns/";
// The start of a bed's namespace and directory names, by which a sweep tells them from foreign
// entries. sizeof counts the terminating zero, so comparisons use sizeof kBedPrefix - 1, which is
// 5.
constexpr char kBedPrefix[] = "vbed-";
// Where delayed links keep their switch sockets and logs, one directory per
// bed, named by the bed's tag.
constexpr char kWorkRoot[] = "/run/netbed/";
// 198.18.0.0/15, the range set aside for benchmarking networks.
constexpr uint32_t kBedRange = 0xC6120000u;
constexpr uint32_t kBedRangeMask = 0xFFFE0000u;

// ---------------------------------------------------------------------------
// Emergency cleanup: what a signal handler may still remove. The tables are
// written by one thread only; a slot is filled before it is marked in use.
// ---------------------------------------------------------------------------

constexpr int kSlots = 512;
// Includes the terminating zero, so the longest path that fits has 199 characters. Longer ones are
// refused before they are copied.
constexpr std::size_t kPathMax = 200;
// Fixed arrays instead of strings: a signal handler may interrupt the allocator and so must not
// allocate, free or take a lock.
char netnsPaths[kSlots][kPathMax];
volatile sig_atomic_t netnsInUse[kSlots];
// Processes to kill: a positive entry is a process, a negative one a whole
// process group (a link filter's shell pipeline).
volatile sig_atomic_t rolePids[kSlots];
// Holds a valid path only while workDirInUse is set; makeWorkDir fills it first and sets the flag
// after that.
char workDirPath[kPathMax];
volatile sig_atomic_t workDirInUse;

// SIGABRT also covers an uncaught exception, which ends in abort(). SIGKILL cannot be caught; what
// such an end leaves behind is for sweepStale in a later run.
constexpr std::array<int, 7> kCleanupSignals = {
    SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS};
// Indexed by signal number. Filled by installCleanupHandlers and read by onFatalSignal to put the
// earlier action back.
struct sigaction previousActions[NSIG];

// Removes a directory tree of a few levels (the bed's work directory) with
// system calls only.
void removeTreeAt(int parent, const char *name, int depth) noexcept {
  // With flags 0 this removes files, sockets and symbolic links (the link itself, not its target)
  // and fails on a directory, which the code below then empties. Called with depth 3, levels 3, 2
  // and 1 are read; at depth 0 nothing is opened any more.
  if (::unlinkat(parent, name, 0) == 0 || depth == 0)
    return;
  // Entries are then addressed relative to this descriptor, so no longer paths have to be put
  // together in memory.
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  // The kernel writes whole directory records into the buffer, so it needs their alignment.
  alignas(dirent64) char buf[2048];
  for (;;) {
    // Used instead of opendir and readdir, which allocate memory and so have no place in a signal
    // handler.
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    // Records differ in length: the next one starts d_reclen bytes further on, not
    // sizeof(dirent64).
    for (ssize_t at = 0; at < n;) {
      dirent64 entry;
      // Copies just the fixed fields. A record is usually shorter than the full struct, so copying
      // all of it could read past the end of the buffer; the name is used where it lies.
      std::memcpy(&entry, buf + at, offsetof(dirent64, d_name));
      const char *entryName = buf + at + offsetof(dirent64, d_name);
      at += entry.d_reclen;
      if (std::strcmp(entryName, ".") != 0 && std::strcmp(entryName, "..") != 0)
        removeTreeAt(fd, entryName, depth - 1);
    }
  }
  ::close(fd);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Async-signal-safe: kill roles and link filters, remove the work
// directory, then unmount and unlink the namespace
// files, which is all `ip netns del` does. A namespace dies with its last
// reference, taking its interfaces (and so the veths' other ends) along.
void emergencyCleanup() noexcept {
  // Processes go first, so that they no longer write to the work directory or hold a namespace. A
  // free slot must be skipped: kill(0, ...) would hit the caller's own process group.
  for (int i = 0; i < kSlots; ++i) {
    pid_t pid = static_cast<pid_t>(rolePids[i]);
    if (pid != 0)
      ::kill(pid, SIGKILL);
  }
  if (workDirInUse) {
    removeTreeAt(AT_FDCWD, workDirPath, 3);
    workDirInUse = 0;
  }
  // The flag is cleared once a slot is done, so running this function again, from the exit handler
  // after a signal or a failed teardown, finds nothing to repeat.
  for (int i = kSlots - 1; i >= 0; --i) {
    if (!netnsInUse[i])
      continue;
    ::umount2(netnsPaths[i], MNT_DETACH);
    ::unlink(netnsPaths[i]);
    netnsInUse[i] = 0;
  }
}

// The signal stays blocked while its handler runs, so the raise() at the end takes effect when the
// handler returns, by then with the earlier action restored.
void onFatalSignal(int sig) {
  emergencyCleanup();
  // Hand the signal on to whoever had it before (the default action, or a
  // sanitizer's report).
  ::sigaction(sig, &previousActions[sig], nullptr);
  ::raise(sig);
}

void installCleanupHandlers() {
  // A second installation would store onFatalSignal itself as the previous action, and the raise()
  // there would then come back to it for ever.
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kCleanupSignals) {
      struct sigaction sa {};
      sa.sa_handler = onFatalSignal;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, &previousActions[sig]);
    }
    // Covers a normal exit with a bed still registered. After a complete teardown the tables are
    // empty and the call does nothing.
    std::atexit(emergencyCleanup);
    // A role that ended early must not kill the test that writes to it.
    ::signal(SIGPIPE, SIG_IGN);
  });
}

// In a forked child: the parent's cleanup is not the child's business.
void dropCleanupHandlers() noexcept {
  // A role stopped by SIGTERM would otherwise run the inherited handler and take down the bed of
  // the test that is still running. SIGPIPE needs its own reset because an ignored signal stays
  // ignored across exec.
  for (int sig : kCleanupSignals)
    ::signal(sig, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  // After fork these are the child's own copies, so clearing them leaves the parent's tables as
  // they were.
  for (int i = 0; i < kSlots; ++i) {
    rolePids[i] = 0;
    netnsInUse[i] = 0;
  }
  workDirInUse = 0;
}

// Takes the first free slot. Both limits throw here, before addNetns creates anything, so no
// namespace exists that the handler does not know of.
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

// Compares by path, so callers need not keep the slot number; an unknown path changes nothing.
void unregisterNetns(const std::string &path) {
  for (int i = 0; i < kSlots; ++i)
    if (netnsInUse[i] && path == netnsPaths[i])
      netnsInUse[i] = 0;
}

// Takes a process number, or a negated group number, as emergencyCleanup passes the entry to
// kill() unchanged.
void registerPid(pid_t pid) {
  for (int i = 0; i < kSlots; ++i) {
    if (rolePids[i] == 0) {
      rolePids[i] = pid;
      return;
    }
  }
}

// For a child this belongs after waitpid has reaped it: until then the kernel keeps the number
// reserved, so an entry still in the table cannot mean some other process.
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
  // Declaring the move operations removes the implicit copies, so a descriptor has one owner and
  // is closed once.
  Fd(Fd &&o) noexcept : fd_(o.release()) {}
  Fd &operator=(Fd &&o) noexcept {
    // release() runs before reset() closes anything, so even a move onto itself keeps the
    // descriptor: the member is -1 by the time reset() looks at it.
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
  // Closes what is held and takes over `fd`; without an argument the object ends up empty.
  // Negative values count as empty and are not closed.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

} // namespace

// Plain reads: a stream's read error (a /proc file of a process that ended
// meanwhile reads as ESRCH) would throw.
std::string readFileText(const std::string &path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  // A file that cannot be opened gives the same empty text as an empty file; for /proc entries,
  // callers take that as a process that is gone.
  if (fd.get() < 0)
    return text;
  char buf[4096];
  // Reads up to the end of the file instead of asking for its size, which /proc files report as 0.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    // An error halfway drops the part already read, so a caller does not parse a truncated record.
    if (n <= 0)
      return n < 0 ? std::string() : text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

// Both ends are close-on-exec, so a program started later does not inherit them. A write end left
// open elsewhere would keep the reader from seeing the end of the stream. Copies made with dup2
// lose the flag, which is how descriptors 0 to 2 survive exec.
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

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137. -1 stands
// for neither.
int decodeStatus(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

// Reaps `pid` if it ended within `timeout`; the status, or nullopt.
std::optional<int> reapWithin(pid_t pid, Millis timeout) {
  // waitpid has no time limit, so it is polled every 2 ms. The deadline is looked at after the
  // first try, so a zero timeout still reaps a process that has already ended.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid)
      return decodeStatus(status);
    // No such child, for example because it was reaped before. -1 tells this apart from nullopt,
    // which means still running.
    if (r < 0)
      return -1;
    if (Clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(Millis(2));
  }
}

// Usually gives 137. A process that ended by itself before the signal keeps its own status, since
// a signal does nothing to a zombie. -1 if it could not be reaped within 5 s.
int killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  auto status = reapWithin(pid, Millis(5000));
  return status.value_or(-1);
}

std::string findProgram(const std::string &name) {
  // As in a shell, a name with a slash is taken as a path and not searched for. It is not checked
  // here either; a bad one shows up as status 127 from the child.
  if (name.find('/') != std::string::npos)
    return name;
  std::string dirs = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  // The system directories are added because sbin is often missing from a user's PATH, and `ip`
  // may live there.
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // Empty entries are skipped, such as the one before the first colon when PATH is unset. The
    // usual reading of an empty entry as the current directory does not apply here.
    if (!dir.empty()) {
      std::string path = dir + "/" + name;
      if (::access(path.c_str(), X_OK) == 0)
        return path;
    }
    start = end + 1;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Processes as /proc shows them
// ---------------------------------------------------------------------------

struct ProcStat {
  // The start time together with the pid identifies a process; the pid alone may be used again
  // later.
  char state = '?';
  pid_t pgrp = 0;
  unsigned long long startTime = 0; // clock ticks after boot
};

std::optional<ProcStat> readStat(pid_t pid) {
  std::string text = readFileText("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty())
    return std::nullopt;
  // The command name may hold spaces and parentheses: fields follow the
  // last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  // fields[i] is field i + 3 of the stat line: the state is fields[0], the process group (field 5)
  // fields[2] and the start time (field 22) fields[19]. That is why 20 fields are needed and a
  // shorter line is refused.
  std::vector<std::string> fields; // from field 3 (state) on
  // Skips the ')' and the space after it. For "42 (a) b) S 1 42 ..." the last ')' is the one after
  // b, so the first field read is S.
  std::size_t at = close + 2;
  while (at < text.size() && fields.size() < 20) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos)
      end = text.size();
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 20)
    return std::nullopt;
  ProcStat st;
  st.state = fields[0].empty() ? '?' : fields[0][0];
  st.pgrp = static_cast<pid_t>(std::strtol(fields[2].c_str(), nullptr, 10));
  st.startTime = std::strtoull(fields[19].c_str(), nullptr, 10);
  return st;
}

// A zombie or a dying process holds nothing any more; a process with a
// different start time is another one that got the same number.
bool running(pid_t pid, std::optional<unsigned long long> startTime = {}) {
  auto st = readStat(pid);
  if (!st || st->state == 'Z' || st->state == 'X' || st->state == 'x')
    return false;
  return !startTime || st->startTime == *startTime;
}

// Becomes part of the bed's tag, to be compared by ownerRunning. 0 if /proc could not be read.
unsigned long long ownStartTime() {
  auto st = readStat(::getpid());
  return st ? st->startTime : 0;
}

// The command line with its arguments joined by spaces; empty for kernel
// threads and processes that are gone.
std::string commandLine(pid_t pid) {
  std::string text = readFileText("/proc/" + std::to_string(pid) + "/cmdline");
  // The kernel ends each argument with a zero byte. Dropping the last ones first avoids trailing
  // spaces: "sleep\0infinity\0" becomes "sleep infinity".
  while (!text.empty() && text.back() == '\0')
    text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// Running processes (not this one) whose command line contains `text`.
std::vector<pid_t> processesMentioning(std::string_view text) {
  // `text` must be specific, such as a bed's work directory: the match is a plain substring, and
  // an empty text is contained in any command line. stopProcessesMentioning kills what is returned
  // here.
  std::vector<pid_t> found;
  DIR *dir = ::opendir("/proc");
  if (dir == nullptr)
    return found;
  while (dirent *e = ::readdir(dir)) {
    pid_t pid = 0;
    std::string_view name = e->d_name;
    // The whole name has to be a number: "1234" is a process, while "self" or "12ab" is some other
    // entry of /proc.
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size() ||
        pid == ::getpid())
      continue;
    if (commandLine(pid).find(text) != std::string::npos && running(pid))
      found.push_back(pid);
  }
  ::closedir(dir);
  return found;
}

// Whether the run that made a name "vbed-<pid>.<start>-..." still runs.
// Names without a start time (older beds) are judged by the pid alone.
// Anything that is not such a name counts as alive: it is left alone.
bool ownerRunning(std::string_view name) {
  if (name.substr(0, sizeof kBedPrefix - 1) != kBedPrefix)
    return true;
  // For "vbed-1234.5678-ab12cd-h1" the rest is "1234.5678-ab12cd-h1": pid 1234 and start time
  // 5678, and parsing stops at the '-'. If pid 1234 now runs with start time 9000, the owner is
  // gone.
  auto rest = name.substr(sizeof kBedPrefix - 1);
  const char *end = rest.data() + rest.size();
  long pid = 0;
  auto [p, ec] = std::from_chars(rest.data(), end, pid);
  if (ec != std::errc() || pid <= 0)
    return true;
  if (p == end || *p != '.')
    return running(static_cast<pid_t>(pid));
  unsigned long long start = 0;
  auto [q, ec2] = std::from_chars(p + 1, end, start);
  // A dot without a number after it is not a name a bed makes, so it is left alone too.
  if (ec2 != std::errc())
    return true;
  return running(static_cast<pid_t>(pid), start);
}

// Collects the names before the caller removes anything, so the directory does not change while it
// is read. A missing directory gives an empty list.
std::vector<std::string> entriesOf(const char *path) {
  std::vector<std::string> names;
  DIR *dir = ::opendir(path);
  if (dir == nullptr)
    return names;
  while (dirent *e = ::readdir(dir))
    if (std::string_view(e->d_name).substr(0, sizeof kBedPrefix - 1) ==
        kBedPrefix)
      names.emplace_back(e->d_name);
  ::closedir(dir);
  return names;
}

// Stops every process that mentions `text` on its command line, whole
// process groups where the group's leader is one of them (a shell
// pipeline), first asking, then by force; waits up to about 2 s for them to
// end.
void stopProcessesMentioning(std::string_view text) {
  // The list is made anew for the second signal, so SIGKILL goes to those that outlived SIGTERM;
  // if none did, the function returns there.
  for (int sig : {SIGTERM, SIGKILL}) {
    std::vector<pid_t> pids = processesMentioning(text);
    if (pids.empty())
      return;
    for (pid_t pid : pids) {
      auto st = readStat(pid);
      // A group number equal to the pid marks the leader. Signalling -pid then also reaches
      // members that do not mention `text`, such as the `sleep infinity` that feeds a link filter.
      // The caller's own group is left out, or the test would stop itself.
      if (st && st->pgrp == pid && pid != ::getpgrp())
        ::kill(-pid, sig);
      ::kill(pid, sig);
    }
    // One second per signal, two at most for both rounds.
    auto deadline = Clock::now() + Millis(1000);
    while (!processesMentioning(text).empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(Millis(10));
  }
}

// In a child right after fork: keep 0-2 and the descriptors in `keep`.
void closeAllBut(std::initializer_list<int> keep) noexcept {
  // With keep = {5, 8}, the loop closes 3, 4, 6 and 7, and close_range closes everything from 9
  // up. With an empty list the loop does nothing and the range starts at 3.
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
  // Comes first: a signal that arrives right after fork would otherwise run the parent's cleanup
  // in the child.
  dropCleanupHandlers();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent ended before prctl took effect, its death signal will not come. A changed parent
  // pid reveals that, which is why the caller has to read its own pid before fork.
  if (::getppid() != parent)
    ::_exit(120);
  // A negative descriptor means staying in the caller's namespace. setns moves just the calling
  // thread, which is enough because a forked child has a single one.
  if (netnsFd >= 0 && ::setns(netnsFd, CLONE_NEWNET) != 0) {
    std::perror("netbed: setns");
    ::_exit(121);
  }
}

// Called before fork, so a missing namespace is reported as an exception in the test. The open
// descriptor is also a reference that keeps the namespace alive.
Fd openNetns(const std::string &netns) {
  std::string path = kNetnsDir + netns;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    throw std::runtime_error("netbed: cannot open " + path + ": " +
                             std::strerror(errno));
  return fd;
}

// fork copies unwritten buffers, and a role flushes its own before it ends, so pending test output
// would be printed twice.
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
  // Looked up before fork, so a missing program is reported by name instead of as a bare 127 from
  // the child.
  std::string program = findProgram(argv[0]);
  if (program.empty()) {
    result.output = argv[0] + ": not found";
    return result;
  }
  std::vector<char *> args;
  // execv takes pointers to non-const but does not change the strings. They belong to `argv`,
  // which outlives the call, and the array is built before fork so the child need not allocate.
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
    // Has to follow the dup2 calls: it closes the original pipe ends, the namespace descriptor and
    // whatever else was inherited.
    closeAllBut({});
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  registerPid(pid);
  in.read.reset();
  // The parent's copy of the write end must go, or the read loop below would wait for an end of
  // output that cannot come.
  out.write.reset();
  // Inputs are small (rule sets, batches): one write fits the pipe.
  if (!input.empty()) {
    ssize_t ignored = ::write(in.write.get(), input.data(), input.size());
    (void)ignored;
  }
  // Gives the program the end of its input. Without `input` that happens at once, so a program
  // that reads its standard input does not hang.
  in.write.reset();

  auto deadline = Clock::now() + timeout;
  char buf[4096];
  bool timedOut = false;
  for (;;) {
    // Recomputed on each pass, so the limit covers the whole run and not each wait: with 5000 ms,
    // output every second does not extend it.
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out.read.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR)
      continue;
    // Time-outs and errors go back to the top, where the remaining time decides.
    if (r <= 0)
      continue;
    ssize_t n = ::read(out.read.get(), buf, sizeof buf);
    // The end comes when the last holder of the write end has closed it, not when the program
    // exits. A background process that keeps its output here would hold up the call, so addDelay
    // redirects the output of its daemons to log files.
    if (n <= 0)
      break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  if (timedOut) {
    result.status = killAndReap(pid);
    result.output += "\n(killed after time-out)";
  } else {
    // A program may close its output before it ends, so the wait gets a time limit of its own. -1
    // also stands for one still running, which is then killed.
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

// For steps the bed cannot do without: a failure becomes an exception carrying the command, its
// status and what it printed.
void mustRun(const std::vector<std::string> &argv) {
  CommandResult r = runCommand(argv);
  if (!r.ok())
    throw std::runtime_error("netbed: `" + joined(argv) + "` failed (" +
                             std::to_string(r.status) + "): " + r.output);
}

// Plain substring search, line by line; a last line without a newline counts too.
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

// Both addresses are in network byte order, as parseAddress returns them.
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
  // Checked before the shift below: prefixes 15 to 30 give shifts of 17 to 2, whereas prefix 0
  // would shift by 32, which is undefined. The lower bound also keeps a subnet from being wider
  // than the bed's own range.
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
  // Six digits with leading zeros plus the terminating zero, 7 bytes in all. The constant length
  // keeps the interface names made from it short.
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
  // inet_pton needs a terminating zero, which a string_view cannot promise.
  std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), &in) != 1)
    throw std::runtime_error("netbed: not an IPv4 address: " + s);
  return in.s_addr;
}

// An empty string means a bed can be built; otherwise the text completes the test's skip message.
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
  // -1 means no namespace change; the command runs where the test runs.
  return runIn(-1, argv, input, timeout);
}

int sweepStale() {
  int removed = 0;
  // Link filters first: they keep their switch namespace alive.
  for (const auto &name : entriesOf(kWorkRoot)) {
    if (ownerRunning(name))
      continue;
    std::string dir = kWorkRoot + name;
    stopProcessesMentioning(dir);
    // Errors are ignored because a directory that stays behind is tried again by the next sweep.
    // The returned count covers namespaces, not directories.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  for (const auto &name : entriesOf(kNetnsDir))
    if (!ownerRunning(name) && runCommand({"ip", "netns", "del", name}).ok())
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
  // write may accept part of the message, so the rest is sent in further rounds. `line` itself
  // must not contain a newline, or the other side would receive two lines.
  while (done < msg.size()) {
    ssize_t n = ::write(out_, msg.data() + done, msg.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    // A closed other end leads here in the test process, where SIGPIPE is ignored. In a role the
    // default action is back in place, so the same write ends the role.
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// For callers that poll the descriptor themselves: one read may bring several lines, and poll does
// not report those already in the buffer.
bool Channel::hasBufferedLine() const {
  return buffer_.find('\n') != std::string::npos;
}

std::optional<std::string> Channel::receive(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered lines come first, even with a zero timeout or after the end of the stream. One read
    // of "a\nb\nc" yields "a" and then "b" without touching the descriptor; "c" waits for its
    // newline.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // Tested after the buffer, so complete lines that arrived before the end are still delivered.
    // A last piece without a newline is not returned.
    if (eof_)
      return std::nullopt;
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    pollfd p{in_, POLLIN, 0};
    // A negative timeout would make poll wait for ever, so a passed deadline becomes 0, which
    // still picks up data that is already there.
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
  // Shared between the Process and the bed, which tracks it through a weak pointer: teardown can
  // end a role even while the test still holds its Process.
  pid_t pid = -1;
  std::optional<int> status; // set once reaped
  std::unique_ptr<Channel> channel;

  void end() {
    // Once a status is set the process is reaped and its number may belong to another one, so it
    // must not be signalled again. This also makes repeated calls harmless to the process table.
    if (status || pid <= 0)
      return;
    status = killAndReap(pid);
    unregisterPid(pid);
  }
};

Process::Process(std::shared_ptr<State> state) : state_(std::move(state)) {}

Process::~Process() {
  // A moved-from Process has no state and so nothing to end.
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
    // Tests for < 0 and not <= 0, so a zero timeout still makes one attempt. Lines that differ
    // from the expected one are consumed and dropped on the way.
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
  // The status is remembered because a process can be reaped just once; a second waitpid would
  // report an error instead of the exit code.
  if (state_->status)
    return state_->status;
  auto status = reapWithin(state_->pid, timeout);
  if (status) {
    // Also tells end() that nothing is left to kill. After a time-out nothing is stored, so the
    // role keeps running and wait may be called again.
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
  // The role's first packets would be lost on a link that does not forward yet.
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
    // Also closes inherited pipe ends of other roles. If this role kept one open, another role
    // would not see the end of its input when the test goes away.
    closeAllBut({in, out});
    // The exit code of a role that throws; a role that returns replaces it with its own.
    int rc = 99;
    {
      // The inner block destroys the channel, and so closes the pipes, before _exit, which runs no
      // destructors.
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
    // _exit does not write out stdio buffers, hence this flush. It is used because exit() would
    // run the exit handlers and static destructors inherited from the test.
    std::fflush(nullptr);
    ::_exit(rc);
  }
  registerPid(pid);
  auto state = std::make_shared<Process::State>();
  state->pid = pid;
  // The channel takes over these two ends. The role's two ends are still owned by the Pipe objects
  // and closed on return, so the test notices when the role ends.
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
  // Handlers come before anything is created, so an early signal already finds them in place.
  installCleanupHandlers();
  sweepStale();
  std::string id = randomId();
  // The start time tells this run from a later process that gets the
  // same pid, when a sweep judges whether the bed's owner still runs.
  tag_ = std::string(kBedPrefix) + std::to_string(::getpid()) + "." +
         std::to_string(ownStartTime()) + "-" + id + "-";
  // Linux limits interface names to 15 characters. "vb", six digits and one letter for the kind
  // make 9, which leaves 6 for a number; the long tag_ would not fit.
  linkTag_ = "vb" + id;
  switchNetns_ = tag_ + "switch";
}

Bed::~Bed() {
  // A destructor must not throw. The fallback works on the process-wide tables, so it removes
  // everything registered there, not just this bed's share.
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
  // Recorded before the next command, so that teardown removes the namespace even if that one
  // fails. The loopback interface of a new namespace starts out down.
  netns_.push_back(name);
  mustRun({"ip", "-n", name, "link", "set", "lo", "up"});
}

void Bed::removeNetns(const std::string &name) {
  std::string path = kNetnsDir + name;
  // If `ip` fails, its two steps, unmount and unlink, are done directly. The slot is given up
  // last, so a signal in between still finds the path.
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
  // The namespace that holds the bridges is made with the first segment, so segments must be added
  // before hosts are linked to them.
  if (!switchMade_) {
    addNetns(switchNetns_);
    switchMade_ = true;
  }
  Segment &s = segments_.emplace_back();
  s.name_ = std::move(name);
  // The new segment is already counted, so the first bridge gets number 0.
  s.bridge_ = linkTag_ + "s" + std::to_string(segments_.size() - 1);
  // Without snooping the bridge floods multicast to all its ports instead of choosing them by the
  // group memberships it has seen, so hosts receive frames for groups they did not join.
  ipSwitch({"link", "add", s.bridge_, "type", "bridge", "mcast_snooping", "0"});
  ipSwitch({"link", "set", s.bridge_, "up"});
  return s;
}

Host &Bed::addHost(std::string name) {
  Host &h = hosts_.emplace_back();
  h.bed_ = this;
  h.name_ = std::move(name);
  // Host names need to be unique within a bed, since this becomes the name of the namespace: a
  // second `ip netns add` with the same name fails.
  h.netns_ = tag_ + h.name_;
  addNetns(h.netns_);
  return h;
}

const Interface &Bed::link(Host &host, Segment &segment,
                           std::string_view cidr) {
  // Parsed first, so a bad address throws before any interface exists.
  Cidr c = parseCidr(cidr);
  Interface itf;
  itf.name = "eth" + std::to_string(host.ifs_.size());
  // Counted over the whole bed because all ports share the switch namespace, while the eth numbers
  // start at 0 in each host.
  itf.bridgePort = linkTag_ + "p" + std::to_string(ports_++);
  itf.cidr = std::string(cidr);
  itf.address = c.address;
  itf.broadcast = c.broadcast;
  itf.prefix = c.prefix;
  itf.segment = &segment;
  itf.host = &host;
  // Creates both ends in one command, with the peer directly in the host's namespace, so that
  // equal names like eth0 in different hosts do not meet.
  ipSwitch({"link", "add", itf.bridgePort, "type", "veth", "peer", "name",
            itf.name, "netns", host.netns_});
  ipSwitch({"link", "set", itf.bridgePort, "master", segment.bridge_, "up"});
  // "brd +" sets the broadcast address by filling the host bits with ones, the same value
  // parseCidr computed.
  ip(host, {"addr", "add", itf.cidr, "brd", "+", "dev", itf.name});
  ip(host, {"link", "set", itf.name, "up"});
  host.ifs_.push_back(std::move(itf));
  // Only noted here; the wait comes with the next spawn, exec or waitForLinks, so several links
  // can come up side by side. `itf` has been moved from, hence back().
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
  // Bringing one end of a veth up changes the carrier of both, so both are waited for. Taking it
  // down returns without a wait.
  if (up) {
    expectUp(itf, true, true);
    waitForLinks();
  }
}

// Acts like pulling the cable: the host's interface stays configured as up but loses its carrier.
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
    // One `ip` call per namespace and round, however many link ends are pending there.
    std::vector<std::string> spaces;
    for (const auto &end : pending_)
      if (std::find(spaces.begin(), spaces.end(), end.netns) == spaces.end())
        spaces.push_back(end.netns);
    for (const auto &ns : spaces) {
      CommandResult r =
          runCommand({"ip", "-n", ns, "-d", "-o", "link", "show"});
      // An end is dropped as soon as it has been seen working and is not looked at again.
      std::erase_if(pending_, [&](const LinkEnd &end) {
        if (end.netns != ns)
          return false;
        // The search for ": eth1" also finds eth10, so the name must be followed by '@' (a veth,
        // as in "eth1@if7") or ':'.
        for (const auto &line : linesContaining(r.output, ": " + end.name))
          if (line.find(": " + end.name + "@") != std::string::npos ||
              line.find(": " + end.name + ":") != std::string::npos)
            return working(line, end.bridgePort);
        return false;
      });
    }
    if (pending_.empty())
      return;
    // Checked after a full round, so even a zero timeout looks at the links once.
    if (Clock::now() >= deadline)
      throw std::runtime_error(
          "netbed: links not working after " + std::to_string(timeout.count()) +
          " ms: " + pending_.front().netns + " " + pending_.front().name);
    std::this_thread::sleep_for(Millis(5));
  }
}

std::vector<std::string> Bed::teardown() {
  // Roles end first because a process keeps its namespace alive. A weak pointer that has expired
  // belongs to a Process that is gone and ended its role itself.
  for (auto &weak : roles_)
    if (auto state = weak.lock())
      state->end();
  roles_.clear();
  pending_.clear();
  // Filters run in the switch namespace, so they have to stop before it is removed.
  stopFilters();
  for (auto it = netns_.rbegin(); it != netns_.rend(); ++it)
    removeNetns(*it);
  // With the lists empty, a second call, such as the destructor's after an explicit teardown, has
  // nothing left to remove. References to hosts and segments end here.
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
  // Looks in the test's own namespace, where no link of the bed belongs.
  CommandResult links = runCommand({"ip", "-o", "link", "show"});
  for (auto &line : linesContaining(links.output, linkTag))
    left.push_back("link: " + line);
  // A failed listing counts as a finding, since an empty result is meant to prove that nothing is
  // left.
  if (!ns.ok() || !links.ok())
    left.push_back("cannot list: " + ns.output + links.output);
  std::string work = kWorkRoot + std::string(tag);
  for (pid_t pid : processesMentioning(work))
    left.push_back("process: " + std::to_string(pid) + " " + commandLine(pid));
  std::error_code ec;
  if (std::filesystem::exists(work, ec))
    left.push_back("directory: " + work);
  return left;
}

// ---------------------------------------------------------------------------
// Delayed links
// ---------------------------------------------------------------------------

std::string delayUnavailableReason() {
  struct Need {
    const char *program, *package;
  };
  for (Need n : {Need{"vde_switch", "vde2"}, Need{"wirefilter", "vde2"},
                 Need{"setsid", "util-linux"}})
    if (findProgram(n.program).empty())
      return std::string("needs ") + n.program + " (Debian package " +
             n.package + "), not found";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0)
    return "needs /dev/net/tun for tap devices";
  return {};
}

std::string Bed::workDir() const { return kWorkRoot + tag_; }

void Bed::makeWorkDir() {
  if (workDirMade_)
    return;
  std::string dir = workDir();
  // Checked before the directory is made, as the cleanup handler could not store a longer path.
  if (dir.size() >= kPathMax)
    throw std::runtime_error("netbed: work directory path too long: " + dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    throw std::runtime_error("netbed: cannot make " + dir + ": " +
                             ec.message());
  // The path is complete before the flag goes up, so a signal in between does not see half of it.
  std::memcpy(workDirPath, dir.c_str(), dir.size() + 1);
  workDirInUse = 1;
  workDirMade_ = true;
}

// Runs a shell command line in the switch namespace; throws if it fails.
void Bed::shellInSwitch(const std::string &script) {
  Fd ns = openNetns(switchNetns_);
  CommandResult r = runIn(ns.get(), {"sh", "-c", script}, {}, Millis(10000));
  if (!r.ok())
    throw std::runtime_error("netbed: `" + script + "` failed (" +
                             std::to_string(r.status) + "): " + r.output);
}

namespace {

// The one process whose command line contains `text` and starts with
// `program`, waited for up to 5 s.
pid_t awaitProcess(std::string_view program, const std::string &text) {
  auto deadline = Clock::now() + Millis(5000);
  for (;;) {
    // The shell that starts a filter carries the same text on its command line, so the line must
    // also begin with the program's name.
    for (pid_t pid : processesMentioning(text))
      if (commandLine(pid).rfind(program, 0) == 0)
        return pid;
    if (Clock::now() >= deadline)
      throw std::runtime_error("netbed: " + std::string(program) + " for " +
                               text + " did not start");
    std::this_thread::sleep_for(Millis(5));
  }
}

void awaitFile(const std::string &path, const std::string &log) {
  auto deadline = Clock::now() + Millis(5000);
  std::error_code ec;
  // The error-code form does not throw; a failed check counts as not there yet. On a time-out the
  // log's content goes into the message, since the daemon's own output went there.
  while (!std::filesystem::exists(path, ec)) {
    if (Clock::now() >= deadline) {
      throw std::runtime_error("netbed: " + path +
                               " did not appear: " + readFileText(log));
    }
    std::this_thread::sleep_for(Millis(5));
  }
}

} // namespace

void Bed::addDelay(const Interface &itf, const Delay &delay) {
  // Jitter above the fixed part could ask for a negative delay: 20 ms with 5 ms of jitter is
  // accepted, 5 ms with 20 ms is not.
  if (delay.fixed.count() < 0 || delay.jitter.count() < 0 ||
      delay.jitter > delay.fixed)
    throw std::runtime_error("netbed: a delay needs 0 <= jitter <= delay");
  makeWorkDir();
  // The number of earlier filters keeps names apart: the first delay uses bridge d0, taps a0 and
  // b0 and directory vde0.
  std::string n = std::to_string(filters_.size());
  std::string bridge = linkTag_ + "d" + n, tapA = linkTag_ + "a" + n,
              tapB = linkTag_ + "b" + n;
  std::string dir = workDir() + "/vde" + n;
  std::string switchLog = dir + "-switch.log", filterLog = dir + "-filter.log";

  // bridgePort and tap A on a bridge of their own; tap B on the segment.
  ipSwitch({"link", "add", bridge, "type", "bridge", "mcast_snooping", "0"});
  ipSwitch({"link", "set", bridge, "up"});
  ipSwitch({"tuntap", "add", tapA, "mode", "tap"});
  ipSwitch({"tuntap", "add", tapB, "mode", "tap"});
  // Takes the port off the segment's bridge. A frame from the host now passes veth, private
  // bridge, tap A, vde_switch, wirefilter, tap B and then the segment, and the way back is the
  // reverse; no path around the filter remains.
  ipSwitch({"link", "set", itf.bridgePort, "master", bridge});
  ipSwitch({"link", "set", tapA, "master", bridge, "up"});
  ipSwitch({"link", "set", tapB, "master", itf.segment->bridge(), "up"});

  // vde_switch carries frames between tap A and its socket directory;
  // wirefilter between that switch and tap B, delaying each frame both ways.
  // Its input stays an open pipe that never delivers: wirefilter ends when
  // its standard input closes.
  Filter &f = filters_.emplace_back();
  // --daemon detaches the switch from the shell, so its pid is not known here and is looked up by
  // the command line below. --hub makes it repeat frames to all its ports.
  shellInSwitch("exec vde_switch --daemon --hub --tap " + tapA + " --sock " +
                dir + " </dev/null >" + switchLog + " 2>&1");
  f.switchPid = awaitProcess("vde_switch", "--sock " + dir);
  registerPid(f.switchPid);
  // wirefilter connects through this control socket, so it must exist before the filter starts.
  awaitFile(dir + "/ctl", switchLog);

  // A fixed delay of 20 with a jitter of 5 becomes "20+5"; without jitter it is just "20".
  std::string delayArg = std::to_string(delay.fixed.count());
  if (delay.jitter.count() > 0)
    delayArg += "+" + std::to_string(delay.jitter.count());
  std::string options = "-d " + delayArg + (delay.reorder ? " -N" : "");
  // setsid gives the pipeline a session and process group of its own, so `sleep` and wirefilter
  // can be killed together without touching the test's group.
  shellInSwitch("setsid -f sh -c 'sleep infinity | wirefilter -v " + dir +
                ":tap://" + tapB + " " + options + "' </dev/null >" +
                filterLog + " 2>&1");
  pid_t filter = awaitProcess("wirefilter", dir + ":tap://");
  auto st = readStat(filter);
  if (!st)
    throw std::runtime_error("netbed: wirefilter for " + dir +
                             " ended: " + filterLog);
  // wirefilter shares the group of the shell that started it; registered as a negative number, it
  // lets the signal handler kill the whole pipeline.
  f.filterGroup = st->pgrp;
  registerPid(-f.filterGroup);

  for (const std::string &tap : {tapA, tapB})
    pending_.push_back({switchNetns_, tap, true});
  // The port starts anew on its new bridge, so it has to reach the forwarding state again, just
  // like the two taps.
  pending_.push_back({switchNetns_, itf.bridgePort, true});
  waitForLinks();
}

void Bed::stopFilters() {
  if (!workDirMade_)
    return;
  // The entries go before the processes are stopped: these are not children that the test reaps,
  // so their numbers may be taken by others as soon as they end.
  for (const Filter &f : filters_) {
    unregisterPid(f.switchPid);
    unregisterPid(-f.filterGroup);
  }
  filters_.clear();
  // Everything they started names the work directory.
  stopProcessesMentioning(workDir());
  std::error_code ignored;
  std::filesystem::remove_all(workDir(), ignored);
  // Cleared after the removal, so a signal during it still finds the path and finishes the job.
  workDirInUse = 0;
  workDirMade_ = false;
}

// Enters the hardware address of each neighbour on a shared segment as permanent, so hosts need no
// ARP exchange first. Works on the links that exist now; call it after the last link().
void Bed::fillNeighbours() {
  struct Entry {
    const Interface *itf;
    std::string mac;
  };
  std::vector<Entry> all;
  for (const Host &h : hosts_) {
    CommandResult r = runCommand({"ip", "-n", h.netns_, "-o", "link", "show"});
    // The '@' after the name keeps eth1 from matching eth10. "link/ether " is 11 characters long
    // and the address after it 17, six pairs of digits with five colons.
    for (const Interface &itf : h.ifs_)
      for (const auto &line : linesContaining(r.output, ": " + itf.name + "@"))
        if (auto at = line.find("link/ether "); at != std::string::npos)
          all.push_back({&itf, line.substr(at + 11, 17)});
  }
  for (const Host &h : hosts_) {
    std::string batch;
    // Pairs this host's interfaces with those of other hosts on the same segment; a host with two
    // interfaces there gets the entries on both.
    for (const Interface &mine : h.ifs_)
      for (const Entry &other : all)
        if (other.itf->segment == mine.segment && other.itf->host != &h)
          batch += "neigh replace " + dotted(other.itf->address) + " lladdr " +
                   other.mac + " dev " + mine.name + " nud permanent\n";
    if (batch.empty())
      continue;
    // "-" makes `ip` read the batch from its standard input, so one process per host sets all
    // entries.
    CommandResult r = runCommand({"ip", "-n", h.netns_, "-batch", "-"}, batch);
    if (!r.ok())
      throw std::runtime_error("netbed: static neighbours in " + h.name_ +
                               ": " + r.output);
  }
}

} // namespace netbed
