/* SPDX-License-Identifier: MIT */
// Runs a piece of a test in a network namespace of its own, in a forked
// child, so that datagrams to group destinations can really be sent: nothing
// in such a namespace reaches any other host. The child brings its loopback
// up and may add an interface with a 198.18.0.0/15 address and broadcast.
#pragma once

#include <functional>
#include <string>

namespace vt::netns {

struct Outcome {
  enum Kind { passed, failed, skipped } kind;
  std::string message;
};

// Forks, makes a new network namespace in the child (a user namespace too
// when not root), brings lo up, allows group sends in the interposer's
// guard, and runs `body` there. `body` returns an empty string on success
// or what went wrong. A namespace that cannot be made gives `skipped` with
// the reason. The child is killed if it takes longer than timeout_s.
Outcome run(const std::function<std::string()> &body, int timeout_s = 20);

// Inside run(): adds the interface "vt0" with address 198.18.0.1/24 and
// broadcast 198.18.0.255 and brings it up. Returns an empty string, or the
// reason it could not (the caller turns that into a skip with skip()).
std::string addBroadcastInterface();

// Inside run(): as addBroadcastInterface, with the address on vt0 chosen by
// `withBroadcast`: true gives it the subnet's broadcast address (as
// `ip addr add 198.18.0.1/24 brd + dev vt0` does), false none (as a plain
// `ip addr add 198.18.0.1/24 dev vt0` does, iproute2's default), which the
// interface list then shows as the address itself in the broadcast field.
std::string addInterface(bool withBroadcast);

// One IPv4 address as `ip addr add` takes it: `local`, a point-to-point
// `peer` (null: none), the prefix length, and a broadcast address (null:
// none, as without `brd`; "brd +" is the subnet's one written out).
struct AddressForm {
  const char *local;
  const char *peer;
  int prefix;
  const char *broadcast;
};

// Inside run(): adds the interface "vt0" with that one address, through
// rtnetlink as iproute2 does, and brings it up. Returns an empty string,
// or the reason it could not.
std::string addInterfaceAddress(const AddressForm &form);

// Inside run(), after addInterface: a default route through vt0, as hosts
// have, so that 255.255.255.255 and off-subnet addresses have a route.
// Nothing sent on it leaves the namespace.
std::string addDefaultRoute();

// Inside run(): ends the child at once with a skip and this reason.
[[noreturn]] void skip(const std::string &reason);

} // namespace vt::netns

// In a body: return a failure message unless `cond` holds.
#define NS_CHECK(cond, what)                                                   \
  do {                                                                         \
    if (!(cond))                                                               \
      return std::string(what) + " (failed: " #cond ")";                       \
  } while (0)

// In a test: runs `body` in a namespace and reports its outcome.
#define VT_IN_NETNS(...)                                                       \
  do {                                                                         \
    ::vt::netns::Outcome vt_outcome = ::vt::netns::run(__VA_ARGS__);           \
    if (vt_outcome.kind == ::vt::netns::Outcome::skipped)                      \
      GTEST_SKIP() << vt_outcome.message;                                      \
    ASSERT_EQ(vt_outcome.kind, ::vt::netns::Outcome::passed)                   \
        << vt_outcome.message;                                                 \
  } while (0)
