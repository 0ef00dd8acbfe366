/* SPDX-License-Identifier: MIT */
// netbed: a test bed of hosts on one machine, for end-to-end network tests.
//
// Every host is a network namespace of its own. Hosts are joined by segments:
// a segment is a bridge, and all bridges live in one further namespace of the
// bed (the "switch"), so the bed never adds, changes or removes anything in
// the namespace the tests were started in. Each link is a veth pair whose
// host end is named eth0, eth1, ... in link order and whose other end is a
// port of the segment's bridge. Addresses must lie in 198.18.0.0/15; any
// other range is refused. Bridges do not snoop multicast: every group frame
// is flooded to every port, so whether a host receives it depends on the
// host alone.
//
// Names are unique per run: namespaces are called
// "vbed-<pid>.<start>-<id>-<name>" (<start>: the process's start time, field
// 22 of /proc/<pid>/stat) and the switch's interfaces start with "vb<id>",
// where <id> is six random hex digits, so two runs (even in parallel) never
// collide. Everything is removed again when the Bed is destroyed or
// teardown() is called, when the process ends through exit(), and when it is
// stopped by SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV or SIGBUS.
// A run killed outright (SIGKILL) leaves its bed behind; the next Bed made on
// the machine, or sweepStale(), removes the beds of runs that have ended. A
// run has ended when no process has its pid, when that process is a zombie
// (killed, not yet reaped by its parent) or when it started at another time
// (the pid was reused). Role processes die with the process that spawned
// them.
//
// Delayed links: addDelay() takes a link's bridge port off its segment onto
// a bridge of its own with a tap device A; a second tap B joins the segment;
// vde_switch (a hub on A) and wirefilter (between that hub and B, delaying
// every frame both ways) run in the switch namespace, their sockets and logs
// in /run/netbed/<tag>/. The bed stops both (by the processes' ids) and
// removes the directory with everything else; the taps and bridge go with
// the switch namespace. leftovers() also lists running processes that name
// the bed's directory and the directory itself.
//
// API (all of it throws std::runtime_error when a setup step fails, with the
// command and its output in the message):
//
//   std::string netbed::unavailableReason();
//       Empty when a bed can be built here; otherwise why not (not root, no
//       ip command). Tests skip with this text.
//
//   netbed::Bed bed;                            // nothing created yet
//   netbed::Segment &lan = bed.addSegment("lan"); // a bridge
//   netbed::Host &a = bed.addHost("A");           // a namespace, lo up
//   const netbed::Interface &ia = bed.link(a, lan, "198.18.0.1/24");
//       // veth pair a:eth0 <-> lan's bridge, address with its subnet's
//       // broadcast address, both ends up
//   ia.name, ia.address, ia.broadcast, ia.prefix, ia.bridgePort
//   a.address(0)                                // eth0's address, NBO
//
//   netbed::Process p = a.spawn([](netbed::Channel &ch) { ...; return 0; });
//       // fork; the child enters a's namespace, keeps only stdin, stdout,
//       // stderr and its channel open, runs the role and exits with its
//       // result (99 if it threw). The role is a separate program instance,
//       // so libraries with module-wide state start from load-time state.
//   p.send("line"); p.receive(timeout); p.expect("ready", timeout);
//   p.wait(timeout) -> exit status (128 + signal if killed), or nullopt;
//   p.kill();  ~Process kills and reaps a role that is still running.
//   In the role: ch.send(...), ch.receive(timeout), ch.fd() to poll on.
//
//   a.exec({"nft", "-f", "-"}, rules)           // run a program in a's
//                                               // namespace; status, output
//   bed.ip(a, {"link", "set", "eth0", "down"})  // ip -n <a's ns> ...;throws
//   bed.ipSwitch({...})                         // ip -n <switch ns> ...
//   bed.setLinkUp(ia, false)                    // host end down / up
//   bed.setPortUp(ia, false)                    // bridge end down / up
//   bed.waitForLinks()
//       // The kernel brings a link into service a little after `ip link set
//       // up` returns (carrier, queueing, bridge port forwarding); until
//       // then frames are dropped. spawn() and exec() wait for all links
//       // made so far, and setLinkUp/setPortUp(.., true) wait for theirs,
//       // so a role never starts on a link that is not working yet.
//
//   bed.addDelay(ia, {20ms, 10ms, true})         // delay 10..30 ms, may
//                                                // reorder (see Delay)
//   bed.fillNeighbours()                         // static ARP entries
//
//   std::vector<std::string> left = bed.teardown();
//       // kills roles, stops link filters, removes every namespace (with
//       // them all veths, taps and bridges) and the work directory, then
//       // lists what is still visible with the bed's names (ip netns list,
//       // ip link, processes, the directory); empty means clean.
//       // Idempotent; the Bed can be built up again afterwards.
//   netbed::Bed::leftovers(bed.tag(), bed.linkTag()), netbed::sweepStale()
//
// agent.h has a ready-made role: a libveskBSD program driven by line
// commands (socket, join, connect, send, ...) that reports every datagram.
//
// Example, 30 % loss on a host's input for a fault test (needs nft):
//   a.exec({"nft", "-f", "-"}, "table ip t {\n chain in {\n"
//          "  type filter hook input priority 0;\n"
//          "  numgen random mod 10 < 3 drop\n }\n}\n");
//
// Limits: one machine-wide namespace per host, so a bed of n hosts costs
// n + 1 namespaces; a few dozen are quick to make. Not thread-safe: build
// and tear down a bed from one thread, and spawn roles while no other thread
// of the test runs (fork).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netbed {

using Millis = std::chrono::milliseconds;

// Empty when a bed can be built here, otherwise the reason it cannot.
std::string unavailableReason();
// Empty when links can be delayed here (Bed::addDelay), otherwise why not.
std::string delayUnavailableReason();

// Delay added to every frame on a link, each way. Each frame's delay is
// drawn uniformly from [fixed - jitter, fixed + jitter) and cut to whole
// milliseconds (measured: a frame may leave up to about 1 ms early). Without
// `reorder` frames keep their order: a frame whose draw would make it
// overtake waits for the one before it, so a spread larger than the frames'
// spacing piles up towards the top of the range instead of reordering
// (wirefilter's default); with it each frame keeps its own draw (-N).
struct Delay {
  Millis fixed{0};
  Millis jitter{0};
  bool reorder = false;
};

struct CommandResult {
  int status = -1;    // exit status, 128 + signal, or -1 if it did not start
  std::string output; // standard output and error, interleaved
  bool ok() const { return status == 0; }
};

// Runs a program (looked up in PATH and the sbin directories) with the given
// standard input; kills it after `timeout`.
CommandResult runCommand(const std::vector<std::string> &argv,
                         std::string_view input = {},
                         Millis timeout = Millis(10000));

// Line messages between a role and the test that spawned it. Lines must not
// contain '\n'.
class Channel {
public:
  Channel(int readFd, int writeFd) noexcept : in_(readFd), out_(writeFd) {}
  Channel(const Channel &) = delete;
  Channel &operator=(const Channel &) = delete;
  ~Channel();

  bool send(std::string_view line);
  // The next line, or nullopt after `timeout` or once the other side closed.
  std::optional<std::string> receive(Millis timeout);
  bool hasBufferedLine() const;
  bool closed() const noexcept { return eof_; }
  int fd() const noexcept { return in_; } // readable when a line may wait

private:
  int in_;
  int out_;
  std::string buffer_;
  bool eof_ = false;
};

using Role = std::function<int(Channel &)>;

// A role running in a host. Movable, not copyable.
class Process {
public:
  struct State; // shared with the bed, which kills what is left at teardown
  explicit Process(std::shared_ptr<State> state);
  Process(Process &&) noexcept = default;
  Process &operator=(Process &&) noexcept = default;
  ~Process();

  pid_t pid() const;
  bool send(std::string_view line);
  std::optional<std::string> receive(Millis timeout);
  // Waits for the line `line`; lines before it are dropped. False on
  // time-out or when the role ended first.
  bool expect(std::string_view line, Millis timeout);
  // Exit status once the role ended within `timeout`, else nullopt.
  std::optional<int> wait(Millis timeout);
  void kill();

private:
  std::shared_ptr<State> state_;
};

class Segment {
public:
  const std::string &name() const noexcept { return name_; }
  const std::string &bridge() const noexcept { return bridge_; }

private:
  friend class Bed;
  std::string name_;
  std::string bridge_; // interface name in the switch namespace
};

struct Interface {
  std::string name;       // in the host: eth0, eth1, ...
  std::string bridgePort; // the other end, in the switch namespace
  std::string cidr;       // as given, e.g. "198.18.0.1/24"
  uint32_t address = 0;   // network byte order
  uint32_t broadcast = 0; // network byte order
  int prefix = 0;
  const Segment *segment = nullptr;
  const class Host *host = nullptr;
};

class Host {
public:
  const std::string &name() const noexcept { return name_; }
  const std::string &netns() const noexcept { return netns_; }
  const std::deque<Interface> &interfaces() const noexcept { return ifs_; }
  uint32_t address(std::size_t i = 0) const { return ifs_.at(i).address; }

  Process spawn(Role role);
  CommandResult exec(const std::vector<std::string> &argv,
                     std::string_view input = {},
                     Millis timeout = Millis(10000)) const;

private:
  friend class Bed;
  class Bed *bed_ = nullptr;
  std::string name_;
  std::string netns_;
  std::deque<Interface> ifs_; // stable references
};

class Bed {
public:
  Bed();
  ~Bed();
  Bed(const Bed &) = delete;
  Bed &operator=(const Bed &) = delete;

  // Prefix shared by every name of this bed ("vbed-<pid>-<id>-").
  const std::string &tag() const noexcept { return tag_; }
  // Prefix of the switch's interface names ("vb<id>").
  const std::string &linkTag() const noexcept { return linkTag_; }
  const std::string &switchNetns() const noexcept { return switchNetns_; }

  Segment &addSegment(std::string name);
  Host &addHost(std::string name);
  const Interface &link(Host &host, Segment &segment, std::string_view cidr);

  void ip(const Host &host, std::vector<std::string> args);
  void ipSwitch(std::vector<std::string> args);
  void setLinkUp(const Interface &itf, bool up);
  void setPortUp(const Interface &itf, bool up);
  // Waits until every link made or brought up so far carries traffic;
  // throws after `timeout`.
  void waitForLinks(Millis timeout = Millis(10000));
  // Puts a delay on `itf`'s link (see Delay). Needs delayUnavailableReason()
  // to be empty.
  void addDelay(const Interface &itf, const Delay &delay);
  // Static neighbour (ARP) entries on every host for every other host on its
  // segments, so no first datagram waits for an ARP answer (which a delayed
  // link slows down, dropping what queues meanwhile).
  void fillNeighbours();

  std::vector<std::string> teardown();
  static std::vector<std::string> leftovers(std::string_view tag,
                                            std::string_view linkTag);

private:
  friend class Host;
  void addNetns(const std::string &name);
  void removeNetns(const std::string &name);
  void track(const std::shared_ptr<Process::State> &state);
  void expectUp(const Interface &itf, bool hostEnd, bool portEnd);
  std::string workDir() const;
  void makeWorkDir();
  void shellInSwitch(const std::string &script);
  void stopFilters();

  struct LinkEnd {
    std::string netns, name;
    bool bridgePort;
  };

  std::string tag_;     // namespace prefix
  std::string linkTag_; // "vb<id>", prefix of the switch's interface names
  std::string switchNetns_;
  bool switchMade_ = false;
  std::deque<Segment> segments_;
  std::deque<Host> hosts_;
  std::vector<std::string> netns_; // created, in order
  std::vector<std::weak_ptr<Process::State>> roles_;
  std::vector<LinkEnd> pending_; // brought up, not yet seen working
  int ports_ = 0;
  struct Filter {
    pid_t switchPid = -1;  // vde_switch
    pid_t filterGroup = 0; // the shell pipeline around wirefilter
  };
  std::vector<Filter> filters_;
  bool workDirMade_ = false;
};

// Removes what beds of ended runs left (namespaces, link filters, work
// directories); returns how many namespaces.
int sweepStale();

// The contents of a file; empty if it cannot be read (such as a /proc file
// of a process that ended meanwhile). Never throws.
std::string readFileText(const std::string &path);

// Dotted quad of a network-byte-order address.
std::string dotted(uint32_t addr);
// Network-byte-order address of a dotted quad; throws if it is not one.
uint32_t parseAddress(std::string_view text);

} // namespace netbed
