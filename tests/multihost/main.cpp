// SPDX-License-Identifier: MIT
// Test runner of the multi-host tests. `--netbed-sweep` instead removes what
// beds of ended runs left behind (the clean-up step after the tests).
#include "netbed.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--netbed-sweep") == 0) {
    if (!netbed::unavailableReason().empty())
      return 0;
    std::printf("removed %d namespaces of ended runs\n", netbed::sweepStale());
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
