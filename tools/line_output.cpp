// SPDX-License-Identifier: MIT
#include "line_output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vesk::cli {

namespace {

// Kept lines beyond this are given up: a reader that has been gone this
// long is not coming back for them.
constexpr std::size_t kMaxKept = 1 << 20;

} // namespace

LineOutput::LineOutput() {
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) != 0) {
    canWait_ = true;
    return;
  }
  if (S_ISSOCK(st.st_mode)) {
    isSocket_ = true; // send() can be told not to wait, call by call
    return;
  }
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
    return; // a file: writes do not wait for a reader
  // O_NONBLOCK on descriptor 1 itself would change the file description
  // that the shell and other processes share; a description of our own
  // changes nobody else's.
  int fd =
      open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    fd_ = fd;
    ownFd_ = true;
  } else {
    canWait_ = true;
  }
}

LineOutput::~LineOutput() {
  (void)flush();
  if (ownFd_)
    close(fd_);
}

ssize_t LineOutput::writeSome(const char *data, std::size_t len) {
  if (isSocket_)
    return send(fd_, data, len, MSG_DONTWAIT);
  if (canWait_) {
    // Only poll stands between us and a blocking write here; a pipe that
    // polls writable takes PIPE_BUF bytes without waiting.
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
      errno = EAGAIN;
      return -1;
    }
    len = std::min<std::size_t>(len, PIPE_BUF);
  }
  return write(fd_, data, len);
}

bool LineOutput::flush() {
  while (!pending_.empty()) {
    ssize_t n = writeSome(pending_.data(), pending_.size());
    if (n > 0) {
      pending_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

void LineOutput::line(std::string_view text) {
  if (!flush()) {
    ++dropped_;
    return;
  }
  std::string whole(text);
  whole += '\n';
  ssize_t n;
  do
    n = writeSome(whole.data(), whole.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    ++dropped_;
    return;
  }
  // A line begun is finished, so the output never shows half a line.
  pending_.assign(whole, static_cast<std::size_t>(n));
  (void)flush();
}

void LineOutput::keep(std::string_view text) {
  if (pending_.size() + text.size() + 1 > kMaxKept) {
    ++dropped_;
    return;
  }
  pending_ += text;
  pending_ += '\n';
  (void)flush();
}

void LineOutput::finish(std::chrono::milliseconds budget) {
  auto deadline = Clock::now() + budget;
  while (!flush()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - Clock::now())
                    .count();
    if (left <= 0)
      break;
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 10))) < 0 &&
        errno != EINTR)
      break;
  }
  pending_.clear(); // given up: the exit must not wait for the reader
}

std::string droppedNote(long long dropped) {
  if (dropped == 0)
    return "";
  return ", " + std::to_string(dropped) + (dropped == 1 ? " line" : " lines") +
         " not written (output stalled)";
}

} // namespace vesk::cli
