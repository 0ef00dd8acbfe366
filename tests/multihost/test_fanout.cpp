// SPDX-License-Identifier: MIT
// Fan-out at scale: one sender and many member hosts on one segment; a paced
// burst of numbered, checksummed datagrams must reach every member complete
// and intact.
#include "bed_fixture.h"

#include "vesk.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMembers = 20;
constexpr uint32_t kDatagrams = 1000;
constexpr int kPort = 7301;
constexpr uint32_t kDataMagic = 0x56424644; // "VBFD"
constexpr uint32_t kEndMagic = 0x5642454E;  // "VBEN"
constexpr std::size_t kHeader = 16;         // magic, seq, total, checksum

// prefix, n and suffix in one string, such as a member's name "M3" or its
// address "198.18.4.13/24". Built by appending: g++ 12 at -O3 takes the
// inlined prepend of `"literal" + std::string` for an overlapping copy
// (-Wrestrict).
std::string numbered(const char *prefix, int n, const char *suffix = "") {
  std::string text = prefix;
  text += std::to_string(n);
  text += suffix;
  return text;
}

// Every length from the header alone up to a full payload comes up.
int lengthOf(uint32_t seq) {
  return static_cast<int>(kHeader +
                          (seq * 53u) % (VESK_PAYLOAD_MAX - kHeader + 1));
}

uint32_t fnv1a(const unsigned char *p, std::size_t n,
               uint32_t h = 2166136261u) {
  for (std::size_t i = 0; i < n; ++i)
    h = (h ^ p[i]) * 16777619u;
  return h;
}

// Checksum over the header (its checksum field left out) and the body.
uint32_t checksumOf(const unsigned char *d, std::size_t len) {
  return fnv1a(d + kHeader, len - kHeader, fnv1a(d, 12));
}

void put32(unsigned char *at, uint32_t v) { std::memcpy(at, &v, 4); }
uint32_t get32(const unsigned char *at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

int fill(unsigned char *d, uint32_t magic, uint32_t seq) {
  int len = magic == kDataMagic ? lengthOf(seq) : static_cast<int>(kHeader);
  put32(d, magic);
  put32(d + 4, seq);
  put32(d + 8, kDatagrams);
  for (int i = static_cast<int>(kHeader); i < len; ++i)
    d[i] = static_cast<unsigned char>(seq * 131u + static_cast<unsigned>(i));
  put32(d + 12, checksumOf(d, static_cast<std::size_t>(len)));
  return len;
}

struct Tally {
  uint32_t received = 0, duplicates = 0, corrupt = 0, strangers = 0;
};

// Member role: join, say "ready", then count what arrives until every
// datagram is in, the end marker came, or 30 s passed.
int member(netbed::Channel &ch, uint32_t ifaddr, uint32_t group,
           uint32_t sender) {
  veskSetIfMcastInp(ifaddr);
  int sd = veskSocket(kPort);
  if (sd < 0 || veskJoinMcast(sd, group) != 0) {
    ch.send("failed to join");
    return 1;
  }
  ch.send("ready");
  std::vector<bool> seen(kDatagrams);
  Tally t;
  auto deadline = Clock::now() + 30s;
  while (t.received < kDatagrams && Clock::now() < deadline) {
    uint32_t from = 0;
    VeskPkt p = veskRecvFrom(sd, 200, &from, nullptr);
    if (p == nullptr)
      continue;
    const auto *d = static_cast<const unsigned char *>(veskBufPtr(p));
    int len = veskPktLen(p);
    bool header = len >= static_cast<int>(kHeader);
    uint32_t magic = header ? get32(d) : 0, seq = header ? get32(d + 4) : 0;
    if (from != sender) {
      ++t.strangers;
    } else if (header && magic == kEndMagic) {
      veskFreePacket(p);
      break;
    } else if (!header || magic != kDataMagic || seq >= kDatagrams ||
               len != lengthOf(seq) ||
               get32(d + 12) != checksumOf(d, static_cast<std::size_t>(len))) {
      ++t.corrupt;
    } else if (seen[seq]) {
      ++t.duplicates;
    } else {
      seen[seq] = true;
      ++t.received;
    }
    veskFreePacket(p);
  }
  std::ostringstream out;
  out << "result " << t.received << " " << t.duplicates << " " << t.corrupt
      << " " << t.strangers;
  ch.send(out.str());
  veskClose(sd);
  return 0;
}

// Sender role: on "go", sends the burst in small paced groups, then end
// markers, and reports "sent <ok> <failed> <microseconds>".
int sender(netbed::Channel &ch, uint32_t ifaddr, uint32_t group) {
  int sd = veskSocket(kPort + 1);
  if (sd < 0 || veskSetIfMcastOut(sd, ifaddr) != 0 ||
      veskConnect(sd, group, kPort) != 0) {
    ch.send("failed to set up");
    return 1;
  }
  ch.send("ready");
  if (ch.receive(20s) != "go")
    return 1;
  uint32_t ok = 0, failed = 0;
  auto start = Clock::now();
  for (uint32_t seq = 0; seq < kDatagrams; ++seq) {
    VeskPkt p = veskAllocPacket();
    int len =
        fill(static_cast<unsigned char *>(veskBufPtr(p)), kDataMagic, seq);
    (veskSendPkt(sd, p, len) == len ? ok : failed)++;
    if (seq % 10 == 9) // pace: about 10 datagrams per millisecond at most
      std::this_thread::sleep_for(1ms);
  }
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    Clock::now() - start)
                    .count();
  unsigned char end[kHeader];
  for (int i = 0; i < 3; ++i) {
    veskSend(sd, end, fill(end, kEndMagic, kDatagrams));
    std::this_thread::sleep_for(5ms);
  }
  ch.send("sent " + std::to_string(ok) + " " + std::to_string(failed) + " " +
          std::to_string(micros));
  veskClose(sd);
  return 0;
}

} // namespace

using FanOut = BedTest;

TEST_F(FanOut, PacedBurstReachesEveryMemberCompleteAndIntact) {
  const uint32_t group = netbed::parseAddress("239.255.18.3");
  netbed::Segment &lan = bed->addSegment("lan");
  auto t0 = Clock::now();
  netbed::Host &s = host("S", lan, "198.18.4.1/24");
  std::vector<netbed::Host *> hosts;
  for (int i = 0; i < kMembers; ++i)
    hosts.push_back(
        &host(numbered("M", i), lan, numbered("198.18.4.", 10 + i, "/24")));
  auto built = Clock::now();

  std::vector<netbed::Process> members;
  for (netbed::Host *h : hosts) {
    uint32_t ifaddr = h->address(), from = s.address();
    members.push_back(h->spawn(
        [=](netbed::Channel &ch) { return member(ch, ifaddr, group, from); }));
  }
  for (std::size_t i = 0; i < members.size(); ++i)
    ASSERT_TRUE(members[i].expect("ready", 10s)) << hosts[i]->name();
  uint32_t out = s.address();
  netbed::Process send =
      s.spawn([=](netbed::Channel &ch) { return sender(ch, out, group); });
  ASSERT_TRUE(send.expect("ready", 10s));

  auto go = Clock::now();
  ASSERT_TRUE(send.send("go"));
  auto sent = send.receive(30s);
  ASSERT_TRUE(sent) << "the sender did not finish";
  unsigned ok = 0, failed = 0;
  long micros = 0;
  ASSERT_EQ(std::sscanf(sent->c_str(), "sent %u %u %ld", &ok, &failed, &micros),
            3)
      << *sent;
  EXPECT_EQ(ok, kDatagrams);
  EXPECT_EQ(failed, 0u);

  uint32_t lost = 0, worst = kDatagrams;
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto line = members[i].receive(35s);
    ASSERT_TRUE(line) << hosts[i]->name() << " reported nothing";
    Tally t;
    ASSERT_EQ(std::sscanf(line->c_str(), "result %u %u %u %u", &t.received,
                          &t.duplicates, &t.corrupt, &t.strangers),
              4)
        << *line;
    EXPECT_EQ(t.received, kDatagrams) << hosts[i]->name();
    EXPECT_EQ(t.corrupt, 0u) << hosts[i]->name();
    EXPECT_EQ(t.duplicates, 0u) << hosts[i]->name();
    EXPECT_EQ(t.strangers, 0u) << hosts[i]->name();
    lost += kDatagrams - t.received;
    worst = std::min(worst, t.received);
  }
  auto done = Clock::now();
  auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::printf("fan-out: hosts %d (1 sender, %d members), datagrams %u per "
              "member (%u bytes max), lost %u in all, fewest received %u, "
              "send %.3f s, send to last report %.3f s, bed built in %.2f s\n",
              kMembers + 1, kMembers, kDatagrams, VESK_PAYLOAD_MAX, lost, worst,
              static_cast<double>(micros) / 1e6, secs(done - go),
              secs(built - t0));
  RecordProperty("lost", static_cast<int>(lost));
}
