// SPDX-License-Identifier: MIT
// libuv as a peer for the drain: a uv_udp handle on (a duplicate of) the
// drained descriptor, read by the event loop until the run's datagrams have
// arrived, as a libuv program would read a busy socket. Built only when
// libuv was found.
//
// The loop, the handle and a one-second timer that bounds the run are made
// and closed inside the measured function (a few system calls against the
// thousands of datagrams of a run). libuv puts the descriptor into
// non-blocking mode, which a duplicate shares; the caller's flags are put
// back afterwards.

#include "loops.h"

#include "common.h"

#include <fcntl.h>
#include <unistd.h>
#include <uv.h>

#include <vector>

namespace {

// libuv reads up to 64 KiB per datagram; with recvmmsg it splits one
// buffer into as many 64 KiB chunks as fit, at most 20.
constexpr std::size_t kDatagramRoom = 64 * 1024;
constexpr std::size_t kMmsgChunks = 20;

struct Drain {
  uv_loop_t loop{};
  uv_udp_t udp{};
  uv_timer_t timer{};
  long want = 0;
  long got = 0;
  std::vector<char> buffer;
};

void onAlloc(uv_handle_t *handle, std::size_t, uv_buf_t *buf) {
  auto *d = static_cast<Drain *>(handle->data);
  *buf = uv_buf_init(d->buffer.data(), static_cast<unsigned>(d->buffer.size()));
}

void finish(Drain *d) {
  uv_udp_recv_stop(&d->udp);
  uv_timer_stop(&d->timer);
}

void onReceive(uv_udp_t *handle, ssize_t nread, const uv_buf_t *,
               const sockaddr *addr, unsigned) {
  auto *d = static_cast<Drain *>(handle->data);
  if (nread < 0) {
    finish(d);
    return;
  }
  if (addr == nullptr)
    return; // nothing more queued, or the end of a recvmmsg buffer
  if (++d->got >= d->want)
    finish(d);
}

void onTimeout(uv_timer_t *timer) { finish(static_cast<Drain *>(timer->data)); }

long drainWithLibuv(int fd, long n, bool recvmmsg) {
  const int flags = ::fcntl(fd, F_GETFL);
  const int dup_fd = ::dup(fd);
  if (flags < 0 || dup_fd < 0)
    return 0;
  Drain d;
  d.want = n;
  d.buffer.resize(recvmmsg ? kMmsgChunks * kDatagramRoom : kDatagramRoom);
  bool opened = false;
  if (uv_loop_init(&d.loop) == 0) {
    const unsigned init_flags = recvmmsg ? UV_UDP_RECVMMSG : 0;
    if (uv_udp_init_ex(&d.loop, &d.udp, AF_UNSPEC | init_flags) == 0 &&
        uv_timer_init(&d.loop, &d.timer) == 0) {
      d.udp.data = &d;
      d.timer.data = &d;
      opened = uv_udp_open(&d.udp, dup_fd) == 0;
      if (opened && uv_udp_recv_start(&d.udp, onAlloc, onReceive) == 0 &&
          uv_timer_start(&d.timer, onTimeout, 1000, 0) == 0)
        uv_run(&d.loop, UV_RUN_DEFAULT);
      uv_close(reinterpret_cast<uv_handle_t *>(&d.udp), nullptr);
      uv_close(reinterpret_cast<uv_handle_t *>(&d.timer), nullptr);
      uv_run(&d.loop, UV_RUN_DEFAULT); // runs the closes
    }
    uv_loop_close(&d.loop);
  }
  if (!opened)
    ::close(dup_fd);
  ::fcntl(fd, F_SETFL, flags);
  return d.got;
}

} // namespace

extern "C" {

void bench_prepare_libuv(void) {
  std::vector<int> placeholders;
  for (int i = 0; i < VESK_MAX_SD; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      break;
    if (fd >= VESK_MAX_SD) {
      ::close(fd);
      break;
    }
    placeholders.push_back(fd);
  }
  uv_loop_t loop;
  if (uv_loop_init(&loop) == 0)
    uv_loop_close(&loop);
  for (int fd : placeholders)
    ::close(fd);
}

__attribute__((noinline)) long loop_drain_libuv(int fd, long n) {
  return drainWithLibuv(fd, n, false);
}

__attribute__((noinline)) long loop_drain_libuv_recvmmsg(int fd, long n) {
  return drainWithLibuv(fd, n, true);
}

} // extern "C"
