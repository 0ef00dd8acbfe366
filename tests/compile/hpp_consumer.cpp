// SPDX-License-Identifier: MIT
// A consumer of the C++ interface. Compiled below C++20 it must fail with
// the one error that says C++20 is needed.
#include <vesk.hpp>

int main() { return vesk::Endpoint::open() ? 0 : 1; }
