// SPDX-License-Identifier: MIT
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace vesk::cli {

// Draws one status line on standard error and erases it again, at the latest on destruction;
// shown_ records whether a line is there, so clear writes nothing otherwise.
Progress::Progress(bool wanted) : enabled_(wanted && isatty(STDERR_FILENO)) {}

Progress::~Progress() { clear(); }

void Progress::update(const std::string &text, bool force) {
  if (!enabled_)
    return;
  auto now = Clock::now();
  // After a clear, shown_ is false and the next update draws at once.
  if (!force && shown_ && now - lastDraw_ < std::chrono::milliseconds(100))
    return;
  lastDraw_ = now;
  std::fprintf(stderr, "\r\033[K%s", text.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void Progress::clear() {
  if (!shown_)
    return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  shown_ = false;
}

} // namespace vesk::cli
