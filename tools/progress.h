/* SPDX-License-Identifier: MIT */
// A single updating status line on standard error, shown only when standard
// error is a terminal, so that logs and pipes never see it.
#pragma once

#include "net.h"

#include <string>

namespace vesk::cli {

class Progress {
public:
  // `wanted` says whether the run is long enough to deserve a status line.
  explicit Progress(bool wanted);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  bool enabled() const { return enabled_; }
  // Redraws at most ten times a second; `force` redraws at once.
  void update(const std::string &text, bool force = false);
  // Removes the line, e.g. before printing a result line on the terminal.
  void clear();

private:
  bool enabled_;
  bool shown_ = false;
  Clock::time_point lastDraw_{};
};

} // namespace vesk::cli
