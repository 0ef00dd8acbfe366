// SPDX-License-Identifier: MIT
// The dangling form: bytes of a packet reached through a Result that dies
// at the end of the statement. Compiled with VESK_DANGLING it must be
// refused; without it, the named form beside it compiles.
#include <vesk.hpp>

using namespace std::chrono_literals;

int main() {
  auto ep = vesk::Endpoint::open();
  if (!ep)
    return 1;
#ifdef VESK_DANGLING
  auto bytes = ep->receive(1s)->packet.contents();
#else
  auto got = ep->receive(1s);
  auto bytes = got ? got->packet.contents() : std::span<std::byte>{};
#endif
  return bytes.empty() ? 0 : static_cast<int>(bytes[0]);
}
