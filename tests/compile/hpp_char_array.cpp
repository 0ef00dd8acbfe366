// SPDX-License-Identifier: MIT
// A char array given to a send: a frame with zero bytes in it, or (with
// VESK_LITERAL) a string literal. Either must be refused with the one
// message that names the two ways to say what is meant, never sent as a C
// string (cut at the first zero, or read past the end of an array with
// none).
#include <vesk.hpp>

int main() {
  auto ep = vesk::Endpoint::open();
  if (!ep)
    return 1;
#ifdef VESK_LITERAL
  auto sent = ep->send_to("hello", vesk::Address(vesk::Ipv4::loopback(), 9));
#else
  char frame[8] = {1, 2, 0, 0, 5, 6, 7, 8};
  auto sent = ep->send(frame);
#endif
  return sent ? 0 : 1;
}
