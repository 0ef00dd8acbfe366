// SPDX-License-Identifier: MIT
// A C++20 consumer of vesk.hpp that uses what a C++ programmer reaches for:
// every overload of the face is called here with the argument types it is
// meant for, so that one that goes missing or becomes ambiguous fails the
// build; the run then checks the few results that need no network.
#include <vesk.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using namespace std::chrono_literals;
using vesk::Address;
using vesk::Endpoint;
using vesk::Ipv4;
using vesk::Packet;
using vesk::Received;
using vesk::Result;

namespace {

using Count = Result<std::size_t>;

// Checked through templates, so that a missing operation reads false
// rather than stopping the build.
template <class B>
concept sendable = requires(Endpoint &ep, const B &bytes) {
  ep.send(bytes);
};
template <class R>
concept arrow_on_rvalue = requires(R &&r) {
  std::forward<R>(r).operator->();
};
template <class R>
concept arrow_on_lvalue = requires(R &r) {
  r.operator->();
};

// Each send overload, with each kind of byte source.
[[maybe_unused]] void sends(Endpoint &ep, Address to) {
  const std::string text = "text";
  const std::vector<unsigned char> octets(3);
  const std::vector<char> chars(3);
  const std::array<std::byte, 4> bytes{};
  unsigned char raw[5] = {};
  const char *cString = "c string";
  static_assert(
      std::is_same_v<decltype(ep.send(std::string_view("literal"))), Count>);
  static_assert(
      std::is_same_v<decltype(ep.send(std::string_view("v"))), Count>);
  static_assert(std::is_same_v<decltype(ep.send(text)), Count>);
  static_assert(std::is_same_v<decltype(ep.send(cString)), Count>);
  static_assert(std::is_same_v<decltype(ep.send(octets)), Count>);
  static_assert(std::is_same_v<decltype(ep.send(chars)), Count>);
  static_assert(std::is_same_v<decltype(ep.send(bytes)), Count>);
  static_assert(std::is_same_v<decltype(ep.send(raw)), Count>);
  static_assert(std::is_same_v<decltype(ep.send(std::span(raw))), Count>);
  static_assert(
      std::is_same_v<decltype(ep.send(std::as_bytes(std::span(raw)))), Count>);
  static_assert(std::is_same_v<decltype(ep.send({})), Count>,
                "an empty send compiles as before");
  static_assert(
      std::is_same_v<decltype(ep.send_to(std::string_view("literal"), to)),
                     Count>);
  static_assert(
      std::is_same_v<decltype(ep.send_to(std::string_view("v"), to)), Count>);
  static_assert(std::is_same_v<decltype(ep.send_to(text, to)), Count>);
  static_assert(std::is_same_v<decltype(ep.send_to(octets, to)), Count>);
  static_assert(std::is_same_v<decltype(ep.send_to(bytes, to)), Count>);
  static_assert(std::is_same_v<decltype(ep.send_to(Packet{}, 4, to)), Count>);
  static_assert(std::is_same_v<decltype(ep.send(Packet{}, 4)), Count>);
  // Neither a vector of ints nor a list of chars is bytes in a row.
  static_assert(sendable<std::string_view> && sendable<std::vector<char>>);
  static_assert(!sendable<std::vector<int>> && !sendable<std::set<char>>);
}

// Each receive overload, with time-outs of any unit and deadlines of any
// clock.
[[maybe_unused]] void receives(Endpoint &ep) {
  using Got = Result<Received>;
  static_assert(std::is_same_v<decltype(ep.receive(250ms)), Got>);
  static_assert(std::is_same_v<decltype(ep.receive(500us)), Got>);
  static_assert(std::is_same_v<decltype(ep.receive(1s)), Got>);
  static_assert(
      std::is_same_v<decltype(ep.receive(std::chrono::duration<double>(0.5))),
                     Got>);
  static_assert(std::is_same_v<decltype(ep.receive({})), Got>);
  static_assert(std::is_same_v<decltype(ep.receive_until(
                                   std::chrono::steady_clock::now() + 1s)),
                               Got>);
  static_assert(
      std::is_same_v<
          decltype(ep.receive_until(std::chrono::system_clock::now())), Got>);
  static_assert(std::is_same_v<decltype(ep.try_receive()), Got>);
  std::vector<Packet> pkts(2);
  static_assert(std::is_same_v<decltype(ep.receive_batch(pkts, 20ms)), Count>);
  static_assert(
      std::is_same_v<decltype(ep.receive_batch(pkts, 1500us)), Count>);
  const std::size_t lens[] = {1, 2};
  static_assert(std::is_same_v<decltype(ep.send_batch(pkts, lens)), Count>);
  static_assert(std::is_same_v<decltype(ep.send_batch(pkts, 64)), Count>);
  static_assert(
      std::is_same_v<decltype(ep.send_batch(pkts, std::size_t{64})), Count>);
}

// Waiting on several endpoints, named every way a program holds them.
[[maybe_unused]] void waits(Endpoint &a, Endpoint &b,
                            std::vector<Endpoint> &all) {
  using Ready = Result<std::vector<std::size_t>>;
  const Endpoint *const list[] = {&a, &b};
  std::vector<const Endpoint *> pointers{&a, &b};
  static_assert(std::is_same_v<decltype(vesk::wait({&a, &b}, 1s)), Ready>);
  static_assert(std::is_same_v<decltype(vesk::wait(all, 250ms)), Ready>);
  static_assert(
      std::is_same_v<decltype(vesk::wait(std::span(list), 500us)), Ready>);
  static_assert(std::is_same_v<decltype(vesk::wait(pointers, 1s)), Ready>);
  static_assert(std::is_same_v<decltype(vesk::wait_until(
                                   all, std::chrono::steady_clock::now())),
                               Ready>);
  static_assert(std::is_same_v<decltype(vesk::wait_until(
                                   {&a}, std::chrono::system_clock::now())),
                               Ready>);
}

// Errors returned the ways std::expected takes them.
[[maybe_unused]] Result<int> returnsErrors(int n) {
  if (n < 0)
    return std::errc::invalid_argument;
  if (n == 0)
    return vesk::unexpected(std::errc::result_out_of_range);
  return n;
}
static_assert(std::is_same_v<decltype(std::declval<const Packet &>().text()),
                             std::string_view>);
static_assert(
    std::is_same_v<decltype(std::declval<Packet &>().reply(1)), Result<void>>);

// A Received, Packet or Endpoint is reached through a Result that has a
// name: -> on a Result about to go would point into it. Plain values may.
static_assert(!arrow_on_rvalue<Result<Received>>);
static_assert(!arrow_on_rvalue<const Result<Received>>);
static_assert(!arrow_on_rvalue<Result<Endpoint>>);
static_assert(!arrow_on_rvalue<Result<Packet>>);
static_assert(arrow_on_lvalue<Result<Received>>);
static_assert(arrow_on_lvalue<const Result<Received>>);
static_assert(arrow_on_rvalue<Result<Address>>);
static_assert(arrow_on_rvalue<Result<Ipv4>>);
// * and value() on a Result about to go hand out a value of its own.
static_assert(
    std::is_same_v<decltype(*std::declval<Result<Endpoint>>()), Endpoint>);
static_assert(std::is_same_v<decltype(std::declval<Result<Endpoint>>().value()),
                             Endpoint>);
static_assert(
    std::is_same_v<decltype(std::declval<Result<Endpoint> &>().value()),
                   Endpoint &>);

// Calls whose result reports an error, as a Result<void> where the caller
// wants one.
[[maybe_unused]] Result<void> joinAndAim(Endpoint &ep, Ipv4 group) {
  return Result<void>(ep.join(group)).and_then([&] {
    return Result<void>(ep.connect(Address(group, 7000)));
  });
}

// Addresses as keys of every standard container.
[[nodiscard]] bool addressesAsKeys() {
  const Address a = Address::parse("10.0.0.2:80").value();
  const Address b(Ipv4(10, 0, 0, 1), 8080);
  std::map<Address, int> ordered{{a, 1}, {b, 2}};
  std::unordered_map<Address, int> hashed{{a, 1}, {b, 2}};
  std::set<Ipv4> ips{a.ip(), b.ip(), a.ip()};
  std::unordered_set<Ipv4> hashedIps{a.ip(), b.ip(), a.ip()};
  return ordered.begin()->first == b && hashed.at(a) == 1 && ips.size() == 2 &&
         hashedIps.size() == 2 && (b <=> a) < 0;
}

// A move-only value, or a fallback: the Result gives the endpoint up.
[[nodiscard]] bool valueOrWithAnEndpoint() {
  Endpoint ep = Endpoint::open().value_or(Endpoint{});
  Endpoint fallback =
      Result<Endpoint>(std::make_error_code(std::errc::io_error))
          .value_or(Endpoint{});
  Endpoint braced = Endpoint::open().value_or({});
  return ep.is_open() && !fallback.is_open() && braced.is_open();
}

[[nodiscard]] bool sockaddrRoundTrip() {
  const Address a(Ipv4::loopback(), 4242);
  const sockaddr_in sa = a.to_sockaddr_in();
  return Address::from_sockaddr_in(sa).value() == a;
}

#if defined(__cpp_lib_format)
[[nodiscard]] bool formats() {
  const Address a(Ipv4(192, 0, 2, 1), 53);
  return std::format("{}", a) == "192.0.2.1:53" &&
         std::format("[{:>10}]", Ipv4(1, 2, 3, 4)) == "[   1.2.3.4]";
}
#else
[[nodiscard]] bool formats() { return true; } // no <format> here
#endif

} // namespace

int main() {
  const bool ok = addressesAsKeys() && valueOrWithAnEndpoint() &&
                  sockaddrRoundTrip() && formats();
  std::puts(ok ? "vesk.hpp consumer ok" : "vesk.hpp consumer: wrong result");
  return ok ? 0 : 1;
}
