// SPDX-License-Identifier: MIT
// The older names of Packet's length and reply address still compile, but
// say that they are deprecated, so that programs move to the names that say
// what they hold.
#include <vesk.hpp>

int main() {
  vesk::Packet p;
  auto length = p.datagram_length();
  auto from = p.reply_address();
#ifdef VESK_OLD_NAMES
  auto old_length = p.size();
  auto old_from = p.destination();
  (void)old_length;
  (void)old_from;
#endif
  (void)length;
  (void)from;
  return 0;
}
