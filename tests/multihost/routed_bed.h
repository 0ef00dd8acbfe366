/* SPDX-License-Identifier: MIT */
// A bed with a router in the middle: host A on the near subnet, router R
// between the near and the far subnet, host B on the far one, whose link
// takes only 1280-byte datagrams.
//
//   A 198.18.1.2 --near-- 198.18.1.1 R 198.18.0.1 --far (MTU 1280)-- 198.18.0.2
//   B
//
// R forwards and answers with ICMP errors without rate limit (so that every
// probe of a test gets its answer), and so does B.
#pragma once

#include "bed_fixture.h"

#include <string>

class RoutedBedTest : public BedTest {
protected:
  static constexpr int kFarMtu = 1280;
  static constexpr const char *kNearA = "198.18.1.2";
  static constexpr const char *kRouterNear = "198.18.1.1";
  static constexpr const char *kRouterFar = "198.18.0.1";
  static constexpr const char *kFarB = "198.18.0.2";

  void SetUp() override {
    BedTest::SetUp();
    if (IsSkipped())
      return;
    netbed::Segment &near = bed->addSegment("near");
    netbed::Segment &far = bed->addSegment("far");
    a = &host("A", near, std::string(kNearA) + "/24");
    router = &bed->addHost("R");
    bed->link(*router, near, std::string(kRouterNear) + "/24");
    const netbed::Interface &rFar =
        bed->link(*router, far, std::string(kRouterFar) + "/24");
    b = &host("B", far, std::string(kFarB) + "/24");
    const netbed::Interface &bFar = b->interfaces().at(0);
    for (const netbed::Interface *itf : {&rFar, &bFar}) {
      bed->ip(*itf->host,
              {"link", "set", itf->name, "mtu", std::to_string(kFarMtu)});
      bed->ipSwitch(
          {"link", "set", itf->bridgePort, "mtu", std::to_string(kFarMtu)});
    }
    bed->ip(*a, {"route", "add", "198.18.0.0/24", "via", kRouterNear});
    bed->ip(*b, {"route", "add", "198.18.1.0/24", "via", kRouterFar});
    setNetSysctl(*router, "ipv4/ip_forward", "1");
    for (netbed::Host *h : {a, router, b})
      setNetSysctl(*h, "ipv4/icmp_ratelimit", "0");
  }

  // /proc/sys/net/NAME inside the host: each namespace has its own.
  void setNetSysctl(netbed::Host &h, const std::string &name,
                    const std::string &value) {
    netbed::CommandResult set =
        h.exec({"sh", "-c", "printf %s \"$0\" > /proc/sys/net/" + name, value});
    ASSERT_TRUE(set.ok()) << name << " = " << value << ": " << set.output;
  }

  netbed::Host *a = nullptr, *router = nullptr, *b = nullptr;
};
