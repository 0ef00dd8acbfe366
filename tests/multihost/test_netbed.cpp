// SPDX-License-Identifier: MIT
// The bed itself: isolation, its address rule, and clean-up however the
// run ends.
#include "bed_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Runs `body` in a forked child that reports one line through a pipe and
// then waits (bounded) to be stopped. Returns the child's pid and the line.
template <typename Body> std::pair<pid_t, std::string> forkReporter(Body body) {
  int fds[2];
  if (::pipe(fds) != 0)
    return {-1, {}};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string line;
    try {
      line = body();
    } catch (const std::exception &e) {
      line = std::string("error ") + e.what();
    }
    line += '\n';
    ssize_t ignored = ::write(fds[1], line.data(), line.size());
    (void)ignored;
    ::sleep(30); // until the test stops it
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string line;
  char ch;
  while (::read(fds[0], &ch, 1) == 1 && ch != '\n')
    line += ch;
  ::close(fds[0]);
  return {pid, line};
}

std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// A process that is gone or a zombie no longer holds anything.
bool ended(pid_t pid) {
  std::string text =
      netbed::readFileText("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty())
    return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() &&
         text[close + 2] == 'Z';
}

// Field 22 of /proc/PID/stat, the process's start time; 0 if it is gone.
unsigned long long startTimeOf(pid_t pid) {
  std::string text =
      netbed::readFileText("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty())
    return 0;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    ;
  return std::stoull(field);
}

bool isZombie(pid_t pid) {
  return netbed::readFileText("/proc/" + std::to_string(pid) + "/stat")
             .find(") Z ") != std::string::npos;
}

// A bed of one segment and two hosts with a waiting role, B's link delayed
// where links can be; reports "<tag> <linkTag> <role pid>".
std::string buildSmallBed(netbed::Bed &bed) {
  netbed::Segment &lan = bed.addSegment("lan");
  netbed::Host &a = bed.addHost("A");
  bed.link(a, lan, "198.18.0.1/24");
  netbed::Host &b = bed.addHost("B");
  const netbed::Interface &ib = bed.link(b, lan, "198.18.0.2/24");
  if (netbed::delayUnavailableReason().empty())
    bed.addDelay(ib, {std::chrono::milliseconds(5)});
  static std::optional<netbed::Process> role; // lives until the signal
  role.emplace(a.spawn([](netbed::Channel &ch) {
    ch.receive(30000ms);
    return 0;
  }));
  return bed.tag() + " " + bed.linkTag() + " " + std::to_string(role->pid());
}

struct Report {
  std::string tag, linkTag;
  pid_t role = -1;
};

// What a living bed of buildSmallBed() shows: its namespaces, and the link
// filter's processes and directory where links can be delayed.
void expectVisible(const Report &r) {
  auto left = netbed::Bed::leftovers(r.tag, r.linkTag);
  auto shows = [&](std::string_view kind) {
    return std::any_of(left.begin(), left.end(), [&](const std::string &l) {
      return l.rfind(kind, 0) == 0;
    });
  };
  EXPECT_TRUE(shows("netns: ")) << "the child's bed is not visible";
  if (netbed::delayUnavailableReason().empty()) {
    EXPECT_TRUE(shows("process: ")) << "no link filter visible";
    EXPECT_TRUE(shows("directory: ")) << "no work directory visible";
  }
}

Report parse(const std::string &line) {
  Report r;
  char tag[128] = {}, linkTag[32] = {};
  if (std::sscanf(line.c_str(), "%127s %31s %d", tag, linkTag, &r.role) == 3) {
    r.tag = tag;
    r.linkTag = linkTag;
  }
  return r;
}

} // namespace

using Bed = BedTest;

TEST_F(Bed, HostSeesOnlyItsOwnInterfacesAndAddress) {
  netbed::Segment &lan = bed->addSegment("lan");
  netbed::Host &a = host("A", lan, "198.18.3.1/25");
  netbed::CommandResult links = a.exec({"ip", "-o", "link", "show"});
  ASSERT_TRUE(links.ok()) << links.output;
  EXPECT_NE(links.output.find(": lo:"), std::string::npos);
  EXPECT_NE(links.output.find(": eth0@"), std::string::npos);
  // Count interface lines only: ip may add a warning about the peer's
  // namespace name when other beds come and go meanwhile.
  std::regex interfaceLine(R"(^[0-9]+: )", std::regex::multiline);
  auto lines =
      std::distance(std::sregex_iterator(links.output.begin(),
                                         links.output.end(), interfaceLine),
                    std::sregex_iterator());
  EXPECT_EQ(lines, 2) << links.output;
  netbed::CommandResult addr =
      a.exec({"ip", "-o", "-4", "addr", "show", "dev", "eth0"});
  EXPECT_NE(addr.output.find("198.18.3.1/25 brd 198.18.3.127"),
            std::string::npos)
      << addr.output;
  // Programs run there get their standard input.
  EXPECT_EQ(a.exec({"cat"}, "to stdin").output, "to stdin");
  // Nothing of the bed shows in the namespace the test runs in.
  netbed::CommandResult here = netbed::runCommand({"ip", "-o", "link"});
  EXPECT_EQ(here.output.find(bed->linkTag()), std::string::npos);
  EXPECT_EQ(lan.bridge().rfind(bed->linkTag(), 0), 0u);
}

TEST_F(Bed, RefusesAddressesOutsideTheBenchmarkRange) {
  netbed::Segment &lan = bed->addSegment("lan");
  netbed::Host &a = bed->addHost("A");
  for (const char *cidr : {"10.0.0.1/24", "198.20.0.1/24", "198.17.255.1/24",
                           "198.18.0.1/14", "198.18.0.1"})
    EXPECT_THROW(bed->link(a, lan, cidr), std::runtime_error) << cidr;
  EXPECT_TRUE(a.interfaces().empty());
  EXPECT_NO_THROW(bed->link(a, lan, "198.19.255.1/24"));
}

TEST_F(Bed, RemovesEverythingWhenTheRunIsInterrupted) {
  auto [pid, line] = forkReporter([] {
    static netbed::Bed child; // never destroyed: only the signal cleans up
    return buildSmallBed(child);
  });
  ASSERT_GT(pid, 0);
  Report r = parse(line);
  ASSERT_FALSE(r.tag.empty()) << line;
  expectVisible(r);

  ::kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid, 10000ms), 128 + SIGTERM);
  auto left = netbed::Bed::leftovers(r.tag, r.linkTag);
  EXPECT_TRUE(left.empty()) << left.front();
  bool roleEnded = false;
  for (int i = 0; i < 500 && !roleEnded; ++i) {
    roleEnded = ended(r.role);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(roleEnded) << "role " << r.role << " survived";
}

// A run killed outright leaves its bed; the next bed made on the machine
// removes it, whether the killed run's parent has reaped it yet or not (a
// zombie still answers kill(pid, 0)).
TEST_F(Bed, NextBedSweepsWhatAKilledRunLeftBehind) {
  struct Case {
    const char *owner;
    bool reapedFirst;
  };
  for (Case c :
       {Case{"reaped", true}, Case{"a zombie, not yet reaped", false}}) {
    SCOPED_TRACE(c.owner);
    auto [pid, line] = forkReporter([] {
      static netbed::Bed child;
      return buildSmallBed(child);
    });
    ASSERT_GT(pid, 0);
    Report r = parse(line);
    ASSERT_FALSE(r.tag.empty()) << line;
    // Checked while the run lives: once it is gone, any bed made meanwhile
    // (a test running in parallel) may sweep it first.
    expectVisible(r);
    ::kill(pid, SIGKILL); // no handler runs
    if (c.reapedFirst) {
      EXPECT_EQ(waitExit(pid, 10000ms), 128 + SIGKILL);
    } else {
      for (int i = 0; i < 500 && !isZombie(pid); ++i)
        std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(isZombie(pid));
    }
    std::this_thread::sleep_for(300ms);
    { netbed::Bed next; }
    auto left = netbed::Bed::leftovers(r.tag, r.linkTag);
    EXPECT_TRUE(left.empty()) << left.size() << " left, first " << left.front();
    if (!c.reapedFirst) {
      EXPECT_EQ(waitExit(pid, 10000ms), 128 + SIGKILL);
    }
  }
}

// Bed names carry their owner's pid and start time: a name whose pid now
// belongs to another process (started at another time) is stale, one whose
// owner runs is not.
TEST_F(Bed, SweepJudgesAnOwnerByPidAndStartTime) {
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::sleep(30);
    ::_exit(0);
  }
  ASSERT_GT(sleeper, 0);
  unsigned long long start = startTimeOf(sleeper);
  ASSERT_GT(start, 0u);
  char id[16];
  std::snprintf(id, sizeof id, "%06x", std::random_device{}() & 0xFFFFFFu);
  std::string owner = "vbed-" + std::to_string(sleeper) + ".";
  std::string live = owner + std::to_string(start) + "-" + id + "-live";
  std::string reused = owner + std::to_string(start + 1) + "-" + id + "-reused";
  for (const auto &name : {live, reused})
    ASSERT_TRUE(netbed::runCommand({"ip", "netns", "add", name}).ok()) << name;

  netbed::sweepStale();
  std::string listed = netbed::runCommand({"ip", "netns", "list"}).output;
  EXPECT_NE(listed.find(live), std::string::npos) << "a running owner's bed";
  EXPECT_EQ(listed.find(reused), std::string::npos) << "a reused pid's bed";

  netbed::runCommand({"ip", "netns", "del", live});
  netbed::runCommand({"ip", "netns", "del", reused});
  ::kill(sleeper, SIGKILL);
  waitExit(sleeper, 5000ms);
}
