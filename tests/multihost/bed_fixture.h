/* SPDX-License-Identifier: MIT */
// A fresh bed per test; skips when no bed can be built here, and checks
// after every test that the bed left nothing behind.
#pragma once

#include "netbed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

class BedTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::string why = netbed::unavailableReason(); !why.empty())
      GTEST_SKIP() << "multi-host test bed: " << why;
    bed.emplace();
  }

  void TearDown() override {
    if (!bed)
      return;
    std::vector<std::string> left = bed->teardown();
    std::string listed;
    for (const auto &l : left)
      listed += "\n  " + l;
    EXPECT_TRUE(left.empty()) << "left behind:" << listed;
  }

  // A host with one interface on `segment`.
  netbed::Host &host(const std::string &name, netbed::Segment &segment,
                     const std::string &cidr) {
    netbed::Host &h = bed->addHost(name);
    bed->link(h, segment, cidr);
    return h;
  }

  std::optional<netbed::Bed> bed;
};
