/* SPDX-License-Identifier: MIT */
// Runs a piece of a test on a thread with a small stack of its own and
// measures how deep the piece went into it.
#pragma once

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vt {

// Sanitizers put redzones around every frame and run code of their own on
// the stack, so only plain builds hold a library call to its stack bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kPlainStackFrames = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kPlainStackFrames = false;
#else
inline constexpr bool kPlainStackFrames = true;
#endif
#else
inline constexpr bool kPlainStackFrames = true;
#endif

// The thread sanitizer keeps its thread state in the stack's memory (about
// 900 KiB): sanitizer builds give the thread that much more.
inline constexpr std::size_t kSanitizerStackRoom =
    kPlainStackFrames ? 0 : 2 * 1024 * 1024;

struct StackUse {
  bool ran = false;        // the thread was made and joined
  std::size_t deepest = 0; // bytes used below the frame that called body
};

// Runs `body` on a new thread whose stack is `size` bytes (a multiple of
// the page size; kSanitizerStackRoom more in sanitizer builds) painted with
// a pattern beforehand, with an inaccessible
// page below it so that going past the end stops the process instead of
// writing over other memory. Reports how many bytes below its caller's
// frame `body` touched.
inline StackUse runOnSmallStack(std::size_t asked,
                                const std::function<void()> &body) {
  constexpr unsigned char kPaint = 0x5A;
  const std::size_t size = asked + kSanitizerStackRoom;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void *map = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  StackUse use;
  if (map == MAP_FAILED)
    return use;
  auto *guard = static_cast<unsigned char *>(map);
  unsigned char *stack = guard + page;
  ::mprotect(guard, page, PROT_NONE);
  for (std::size_t i = 0; i < size; ++i)
    stack[i] = kPaint;

  struct Run {
    const std::function<void()> *body;
    std::uintptr_t top = 0;
  } run{&body};
  auto entry = [](void *arg) -> void * {
    auto *r = static_cast<Run *>(arg);
    volatile unsigned char here = 0;
    r->top = reinterpret_cast<std::uintptr_t>(&here);
    (*r->body)();
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_t thread;
  if (::pthread_attr_init(&attr) == 0) {
    if (::pthread_attr_setstack(&attr, stack, size) == 0 &&
        ::pthread_create(&thread, &attr, entry, &run) == 0) {
      ::pthread_join(thread, nullptr);
      use.ran = true;
    }
    ::pthread_attr_destroy(&attr);
  }
  if (use.ran) {
    std::size_t lowest = 0;
    while (lowest < size && stack[lowest] == kPaint)
      ++lowest;
    auto low = reinterpret_cast<std::uintptr_t>(stack + lowest);
    use.deepest = run.top > low ? run.top - low : 0;
  }
  ::munmap(map, size + page);
  return use;
}

} // namespace vt
