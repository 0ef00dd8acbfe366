/* SPDX-License-Identifier: MIT */
// Standard output for the commands that serve the network (echo, listen,
// sink): a reader that stops reading (a stuck log pipe, a terminal paused
// with Ctrl-S) must never stop the service, so nothing here blocks.
#pragma once

#include "net.h"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vesk::cli {

class LineOutput {
public:
  // Writes to standard output through a descriptor of its own that never
  // blocks; when none can be had, writes only when the output has room.
  LineOutput();
  ~LineOutput();
  LineOutput(const LineOutput &) = delete;
  LineOutput &operator=(const LineOutput &) = delete;

  // A line that may be lost: written now, or dropped and counted when the
  // output cannot take it at once. `line` has no newline.
  void line(std::string_view line);
  // A line that must not be lost while the reader keeps up (the start-up
  // line, an interval report): kept until the output takes it; lines that
  // may be lost are dropped while it waits.
  void keep(std::string_view line);
  // Writes what is kept, waiting for the output at most `budget`; what
  // still does not fit is given up. For the totals at the end of a run.
  void finish(std::chrono::milliseconds budget);

  long long dropped() const { return dropped_; }

private:
  // Writes as much of `pending_` as the output takes now; true when empty.
  bool flush();
  ssize_t writeSome(const char *data, std::size_t len);

  int fd_ = 1;
  bool ownFd_ = false;
  bool isSocket_ = false;
  bool canWait_ = false; // fd_ may block: write only what poll allows
  std::string pending_;
  long long dropped_ = 0;
};

// " 12 lines not written (output stalled)" when some were dropped, else "".
std::string droppedNote(long long dropped);

} // namespace vesk::cli
