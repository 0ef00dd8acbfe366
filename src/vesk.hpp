// SPDX-License-Identifier: MIT
// vesk.hpp - a C++20 face for the vesk interface, inline over libveskBSD.so
// (link with -lveskBSD).
//
// Every call goes straight to the C functions of vesk.h; this header adds
// ownership and types, not behaviour. An Endpoint owns its descriptor and
// closes it when destroyed; a Packet owns one reference and gives it back
// when destroyed. Failures come back as std::error_code (an errno value in
// std::system_category, whether the C call or this header found it, or a
// code of this library's own) or as a Result holding one; no exception is
// thrown for anything the network or the system does.
//
// Threads, operation by operation (vesk.hpp(3) says the same):
// - Endpoint::open, Endpoint::open_shared, Packet::allocate, parse,
//   set_group_interface, library_version: any thread at any time. A join or
//   leave racing with set_group_interface uses the old or the new interface.
// - On one Endpoint, from several threads at once: send, send_to,
//   send_batch, receive, receive_until, try_receive, receive_batch,
//   connect, join, leave, multicast_out, set_multicast_ttl,
//   set_multicast_loop, set_coalescing, local_port, descriptor, is_open.
//   Each datagram goes to one receiver; a receiver that loses the race gets
//   resource_unavailable_try_again rather than blocking. connects of one
//   Endpoint are serialised with each other; a send racing with connect
//   goes to the old or the new destination. send after the Endpoint's own
//   connect takes no lock shared with other endpoints.
// - vesk::wait, vesk::wait_until: any thread, on endpoints that are not
//   closed or moved meanwhile.
// - close, release, assignment, moving from and destruction of an
//   Endpoint: no other use of that Endpoint object at the same time.
// - On one Packet, from several threads at once: copying it, get, payload,
//   contents, text, datagram_length (size), truncated, sender, reply_address
//   (destination), reply. Copies of a Packet on different threads are
//   independent objects: the reference count is shared safely.
// - assignment, swap, release, moving from and destruction of a Packet: no
//   other use of that Packet object at the same time.
// - The payload bytes are not guarded: one writer at a time, and no writing
//   while another thread sends or replies with the packet. receive_batch
//   refuses a packet that another Packet also holds, so it never rewrites
//   bytes that someone else reads.
// - Result, Ipv4 and Address are values: their const members may run on
//   several threads at once.
#ifndef VESK_HPP
#define VESK_HPP

// Below C++20 the one error below is all a consumer sees: the rest of the
// header is left out rather than failing line by line.
#if !defined(__cplusplus) || __cplusplus < 202002L
// clang-format off
#error "vesk.hpp needs C++20 or later (-std=c++20); vesk.h alone works from C99 and any C++"
// clang-format on
#else

#include "vesk.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>
#include <version>

#if defined(__cpp_lib_format)
#include <format>
#endif
#if defined(__cpp_lib_expected)
#include <expected>
#endif

namespace vesk {

// Largest payload a packet holds.
inline constexpr std::size_t payload_capacity = VESK_PAYLOAD_MAX;

// Most packets one batch call takes.
inline constexpr std::size_t max_batch = 1024;

// Version of the loaded library, "MAJOR.MINOR.PATCH".
inline const char *library_version() noexcept { return veskVersion(); }

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// The error behind a C result: none for a value of zero or more, otherwise
// the negated result as a system error number. A bare -1 (the library's
// "errno read 0") reads as error number 1, EPERM.
[[nodiscard]] inline std::error_code error_from_result(int result) noexcept {
  if (result >= 0)
    return {};
  return {-result, std::system_category()};
}

namespace detail {
// Every error that is an errno value, whether the library or this header
// found it, is one of std::system_category(), so that comparing codes from
// the two never depends on who noticed.
[[nodiscard]] inline std::error_code system_error(std::errc e) noexcept {
  return {static_cast<int>(e), std::system_category()};
}
} // namespace detail

// Errors of this library's own, in library_category().
enum class errc {
  // veskSocket made a descriptor beyond its table: every number below
  // VESK_MAX_SD is taken, however high the process's own limit.
  descriptor_table_full = 1,
  // A Result<T> was made from an empty std::error_code, which is neither a
  // value nor an error: a bug in the caller (debug builds end the program).
  empty_error_code,
};

// Why a text is not an IPv4 address or address:port.
enum class address_errc {
  empty = 1,
  bad_octet,
  octet_out_of_range,
  leading_zero,
  wrong_octet_count,
  missing_port,
  bad_port,
  port_out_of_range,
  trailing_characters,
};

namespace detail {
class library_category_impl final : public std::error_category {
public:
  const char *name() const noexcept override { return "vesk"; }
  std::string message(int value) const override {
    if (static_cast<errc>(value) == errc::descriptor_table_full)
      return "the library's table of " + std::to_string(VESK_MAX_SD) +
             " descriptors is full: descriptors 0 to " +
             std::to_string(VESK_MAX_SD - 1) + " are all in use";
    if (static_cast<errc>(value) == errc::empty_error_code)
      return "a vesk::Result was made from an empty std::error_code";
    return "unknown vesk error";
  }
  // A full table is, in portable terms, too many open files.
  std::error_condition
  default_error_condition(int value) const noexcept override {
    if (static_cast<errc>(value) == errc::descriptor_table_full)
      return std::errc::too_many_files_open;
    return {value, *this};
  }
};

class address_category_impl final : public std::error_category {
public:
  const char *name() const noexcept override { return "vesk address"; }
  std::string message(int value) const override {
    switch (static_cast<address_errc>(value)) {
    case address_errc::empty:
      return "empty address";
    case address_errc::bad_octet:
      return "an octet is not a decimal number";
    case address_errc::octet_out_of_range:
      return "an octet is larger than 255";
    case address_errc::leading_zero:
      return "a number has a leading zero";
    case address_errc::wrong_octet_count:
      return "an IPv4 address has exactly four octets";
    case address_errc::missing_port:
      return "missing \":port\" after the address";
    case address_errc::bad_port:
      return "the port is not a decimal number";
    case address_errc::port_out_of_range:
      return "the port is larger than 65535";
    case address_errc::trailing_characters:
      return "unexpected characters after the address";
    }
    return "unknown address error";
  }
  // Every parse failure is, in portable terms, an invalid argument.
  std::error_condition
  default_error_condition(int value) const noexcept override {
    (void)value;
    return std::errc::invalid_argument;
  }
};
} // namespace detail

inline const std::error_category &library_category() noexcept {
  static const detail::library_category_impl category;
  return category;
}

inline const std::error_category &address_category() noexcept {
  static const detail::address_category_impl category;
  return category;
}

inline std::error_code make_error_code(errc e) noexcept {
  return {static_cast<int>(e), library_category()};
}

inline std::error_code make_error_code(address_errc e) noexcept {
  return {static_cast<int>(e), address_category()};
}

} // namespace vesk

template <> struct std::is_error_code_enum<vesk::errc> : std::true_type {};
template <>
struct std::is_error_code_enum<vesk::address_errc> : std::true_type {};

namespace vesk {

// ---------------------------------------------------------------------------
// Result
// ---------------------------------------------------------------------------

template <class T> class Result;

// The error enums that convert to a std::error_code (errc, address_errc).
template <class E>
concept error_code_enum = std::is_error_code_enum_v<E>;

namespace detail {
template <class R> struct is_result : std::false_type {};
template <class T> struct is_result<Result<T>> : std::true_type {};

// A value asked of a Result that holds an error: a bug in the caller, so the
// program ends, saying which error it did not look at.
[[noreturn]] inline void value_of_error(const std::error_code &error) noexcept {
  std::fprintf(stderr,
               "vesk::Result::value(): no value, the Result holds the error "
               "\"%s\" (%s %d)\n",
               error.message().c_str(), error.category().name(), error.value());
  std::abort();
}

// The error a Result<T> keeps: an empty code would make a Result that holds
// neither a value nor an error, so debug builds end the program there and
// others keep errc::empty_error_code, which no test for success mistakes.
inline std::error_code real_error(std::error_code error) noexcept {
  if (error)
    return error;
#ifndef NDEBUG
  std::fprintf(stderr, "vesk::Result: made from an empty std::error_code, "
                       "which is neither a value nor an error\n");
  std::abort();
#else
  return {static_cast<int>(errc::empty_error_code), library_category()};
#endif
}

// An error as a std::error_code: a code as it is, a std::errc in the system
// category, an enum of this library's in its own.
inline std::error_code as_error(std::error_code error) noexcept {
  return error;
}
inline std::error_code as_error(std::errc error) noexcept {
  return system_error(error);
}
template <error_code_enum E> std::error_code as_error(E error) noexcept {
  return make_error_code(error);
}
} // namespace detail

// The error of a Result, spelt as std::unexpected spells it (C++23):
//   return vesk::unexpected(std::errc::invalid_argument);
// A std::errc is an errno value and so of std::system_category().
class unexpected {
public:
  explicit unexpected(std::error_code error) noexcept : error_(error) {}
  explicit unexpected(std::errc error) noexcept
      : error_(detail::system_error(error)) {}
  template <error_code_enum E>
  explicit unexpected(E error) noexcept : error_(make_error_code(error)) {}
  std::error_code error() const noexcept { return error_; }

private:
  std::error_code error_;
};

// Success or the error that prevented it, as std::expected<void,
// std::error_code>. An empty error code is success, so a call that reports
// with a std::error_code becomes a Result<void> as it is.
template <> class [[nodiscard]] Result<void> {
public:
  using value_type = void;
  using error_type = std::error_code;
  template <class U> using rebind = Result<U>;

  Result() noexcept = default;
  Result(std::error_code error) noexcept : error_(error) {}
  template <error_code_enum E>
  Result(E error) noexcept : error_(make_error_code(error)) {}
  // An errno value: return std::errc::invalid_argument; as from a call.
  Result(std::errc error) noexcept : error_(detail::system_error(error)) {}
  Result(unexpected error) noexcept : error_(error.error()) {}
#if defined(__cpp_lib_expected)
  Result(const std::unexpected<std::error_code> &error) noexcept
      : error_(error.error()) {}
  Result(const std::unexpected<std::errc> &error) noexcept
      : error_(detail::system_error(error.error())) {}
#endif

  bool has_value() const noexcept { return !error_; }
  explicit operator bool() const noexcept { return has_value(); }
  std::error_code error() const noexcept { return error_; }

  // Checked: ends the program, naming the error, when there is one.
  void value() const noexcept {
    if (error_)
      detail::value_of_error(error_);
  }
  void operator*() const noexcept {}

  // f() returning a Result<U>, called on success.
  template <class F> auto and_then(F &&f) const {
    using Out = std::remove_cvref_t<std::invoke_result_t<F>>;
    static_assert(detail::is_result<Out>::value,
                  "and_then: the function returns a vesk::Result");
    if (has_value())
      return std::invoke(std::forward<F>(f));
    return Out(error_);
  }
  // f() returning a U, called on success; a Result<U> of what it returns.
  template <class F> auto transform(F &&f) const {
    using U = std::remove_cv_t<std::invoke_result_t<F>>;
    if constexpr (std::is_void_v<U>) {
      if (has_value())
        std::invoke(std::forward<F>(f));
      return *this;
    } else {
      if (!has_value())
        return Result<U>(error_);
      return Result<U>(std::invoke(std::forward<F>(f)));
    }
  }
  // f(error) returning a Result<void>, called on an error.
  template <class F> Result or_else(F &&f) const {
    using Out = std::remove_cvref_t<std::invoke_result_t<F, std::error_code>>;
    static_assert(std::is_same_v<Out, Result>,
                  "or_else: the function returns a vesk::Result<void>");
    if (has_value())
      return *this;
    return std::invoke(std::forward<F>(f), error_);
  }
  // f(error) returning another error (a std::error_code or an enum that
  // makes one), called on an error; success stays success.
  template <class F> Result transform_error(F &&f) const {
    if (has_value())
      return *this;
    return Result(std::invoke(std::forward<F>(f), error_));
  }
  // The error, or `fallback` on success.
  template <class G = std::error_code>
  std::error_code error_or(G &&fallback) const {
    if (has_value())
      return detail::as_error(std::forward<G>(fallback));
    return error_;
  }

private:
  std::error_code error_;
};

// A value or the error that prevented it, as std::expected<T,
// std::error_code>. value() is checked; operator* and operator-> are not,
// as in std::expected. On a Result that is about to go (an rvalue),
// operator* and value() hand the value out by moving it into a value of
// its own, so that what the caller binds to it keeps it alive, and
// operator-> exists only for plain values (Ipv4, Address, numbers): for a
// Received, Packet or Endpoint it would point into the Result that dies at
// the end of the statement. Name the Result first:
//   auto got = ep.receive(1s);  if (got) use(got->packet.contents());
template <class T> class [[nodiscard]] Result {
  static_assert(!std::is_reference_v<T> && !std::is_void_v<T> &&
                    !std::is_same_v<std::remove_cv_t<T>, std::error_code>,
                "a vesk::Result holds a value type");

public:
  using value_type = T;
  using error_type = std::error_code;
  template <class U> using rebind = Result<U>;

  Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>)
      : value_(std::move(value)) {}
  // `error` is a real error: an empty code is a bug of the caller's, which
  // debug builds stop at (see errc::empty_error_code).
  Result(std::error_code error) noexcept : error_(detail::real_error(error)) {}
  template <error_code_enum E>
  Result(E error) noexcept
      : error_(detail::real_error(make_error_code(error))) {}
  // An errno value: return std::errc::invalid_argument; as from a call.
  Result(std::errc error) noexcept
      : error_(detail::real_error(detail::system_error(error))) {}
  Result(unexpected error) noexcept
      : error_(detail::real_error(error.error())) {}
#if defined(__cpp_lib_expected)
  Result(const std::unexpected<std::error_code> &error) noexcept
      : error_(detail::real_error(error.error())) {}
  Result(const std::unexpected<std::errc> &error) noexcept
      : error_(detail::real_error(detail::system_error(error.error()))) {}
#endif

  bool has_value() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  std::error_code error() const noexcept { return error_; }

  // Checked: ends the program, naming the error, when there is no value.
  T &value() &noexcept {
    check();
    return *value_;
  }
  const T &value() const &noexcept {
    check();
    return *value_;
  }
  T value() &&noexcept(std::is_nothrow_move_constructible_v<T>) {
    check();
    return std::move(*value_);
  }

  T &operator*() &noexcept { return *value_; }
  const T &operator*() const &noexcept { return *value_; }
  T operator*() &&noexcept(std::is_nothrow_move_constructible_v<T>) {
    return std::move(*value_);
  }

  // clang-format off
  T *operator->() & noexcept { return &*value_; }
  const T *operator->() const & noexcept { return &*value_; }
  T *operator->() && noexcept requires std::is_trivially_copyable_v<T> {
    return &*value_;
  }
  const T *operator->() const && noexcept
    requires std::is_trivially_copyable_v<T> {
    return &*value_;
  }
  // What this would point to dies with the Result at the end of the
  // statement: name the Result first (auto r = ...; r->...).
  T *operator->() && requires(!std::is_trivially_copyable_v<T>) = delete;
  const T *operator->() const &&
    requires(!std::is_trivially_copyable_v<T>) = delete;
  // clang-format on

  template <class U = std::remove_cv_t<T>> T value_or(U &&fallback) const & {
    if (has_value())
      return *value_;
    return static_cast<T>(std::forward<U>(fallback));
  }
  // For move-only values (an Endpoint) too: the value is moved out.
  template <class U = std::remove_cv_t<T>> T value_or(U &&fallback) && {
    if (has_value())
      return std::move(*value_);
    return static_cast<T>(std::forward<U>(fallback));
  }

  // f(value) returning a Result<U>, called when there is a value.
  template <class F> auto and_then(F &&f) & {
    return and_then_(*this, std::forward<F>(f));
  }
  template <class F> auto and_then(F &&f) const & {
    return and_then_(*this, std::forward<F>(f));
  }
  template <class F> auto and_then(F &&f) && {
    return and_then_(std::move(*this), std::forward<F>(f));
  }

  // f(value) returning a U, called when there is a value; a Result<U> of
  // what it returns (Result<void> for a function returning nothing).
  template <class F> auto transform(F &&f) & {
    return transform_(*this, std::forward<F>(f));
  }
  template <class F> auto transform(F &&f) const & {
    return transform_(*this, std::forward<F>(f));
  }
  template <class F> auto transform(F &&f) && {
    return transform_(std::move(*this), std::forward<F>(f));
  }

  // f(error) returning a Result<T>, called on an error: a fallback.
  template <class F> Result or_else(F &&f) const & {
    return or_else_(*this, std::forward<F>(f));
  }
  template <class F> Result or_else(F &&f) && {
    return or_else_(std::move(*this), std::forward<F>(f));
  }

  // f(error) returning another error (a std::error_code or an enum that
  // makes one), called on an error; a value stays as it is.
  template <class F> Result transform_error(F &&f) const & {
    if (has_value())
      return Result(*value_);
    return Result(std::invoke(std::forward<F>(f), error_));
  }
  template <class F> Result transform_error(F &&f) && {
    if (has_value())
      return Result(std::move(*value_));
    return Result(std::invoke(std::forward<F>(f), error_));
  }

  // The error, or `fallback` when there is a value.
  template <class G = std::error_code>
  std::error_code error_or(G &&fallback) const {
    if (has_value())
      return detail::as_error(std::forward<G>(fallback));
    return error_;
  }

  // As std::expected compares: equal to a value when it holds an equal
  // one, equal to an unexpected when it holds that error.
  // clang-format off
  template <class U>
    requires(!detail::is_result<U>::value && !std::same_as<U, unexpected> &&
             requires(const T &t, const U &u) {
               { t == u } -> std::convertible_to<bool>;
             })
  friend bool operator==(const Result &r, const U &v) {
    return r.has_value() && *r.value_ == v;
  }
  // clang-format on
  friend bool operator==(const Result &r, const unexpected &e) noexcept {
    return !r.has_value() && r.error_ == e.error();
  }

private:
  void check() const noexcept {
    if (!has_value())
      detail::value_of_error(error_);
  }

  template <class Self, class F> static auto and_then_(Self &&self, F &&f) {
    using Out = std::remove_cvref_t<
        std::invoke_result_t<F, decltype(*std::forward<Self>(self).value_)>>;
    static_assert(detail::is_result<Out>::value,
                  "and_then: the function returns a vesk::Result");
    if (self.has_value())
      return std::invoke(std::forward<F>(f), *std::forward<Self>(self).value_);
    return Out(self.error_);
  }

  template <class Self, class F> static auto transform_(Self &&self, F &&f) {
    using U = std::remove_cv_t<
        std::invoke_result_t<F, decltype(*std::forward<Self>(self).value_)>>;
    if (!self.has_value())
      return Result<U>(self.error_);
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f), *std::forward<Self>(self).value_);
      return Result<U>();
    } else {
      return Result<U>(
          std::invoke(std::forward<F>(f), *std::forward<Self>(self).value_));
    }
  }

  template <class Self, class F> static Result or_else_(Self &&self, F &&f) {
    using Out = std::remove_cvref_t<std::invoke_result_t<F, std::error_code>>;
    static_assert(std::is_same_v<Out, Result>,
                  "or_else: the function returns a Result of the same type");
    if (self.has_value())
      return Result(*std::forward<Self>(self).value_);
    return std::invoke(std::forward<F>(f), self.error_);
  }

  std::optional<T> value_;
  std::error_code error_;
};

// ---------------------------------------------------------------------------
// Addresses
// ---------------------------------------------------------------------------

namespace detail {
constexpr std::uint32_t to_network(std::uint32_t host) noexcept {
  if constexpr (std::endian::native == std::endian::little)
    return (host >> 24) | ((host >> 8) & 0xFF00u) | ((host << 8) & 0xFF0000u) |
           (host << 24);
  else
    return host;
}

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads a decimal number of at most `max` from the front of `text`,
// advancing it. No sign, no spaces, no leading zero but a lone "0".
// `not_a_number` and `too_large` are the errors to report.
constexpr std::optional<address_errc>
take_decimal(std::string_view &text, std::uint32_t max, std::uint32_t &out,
             address_errc not_a_number, address_errc too_large) noexcept {
  std::size_t n = 0;
  std::uint32_t value = 0;
  while (n < text.size() && is_digit(text[n])) {
    value = value * 10 + static_cast<std::uint32_t>(text[n] - '0');
    if (value > max)
      return too_large;
    ++n;
  }
  if (n == 0)
    return not_a_number;
  if (n > 1 && text[0] == '0')
    return address_errc::leading_zero;
  text.remove_prefix(n);
  out = value;
  return std::nullopt;
}
} // namespace detail

// An IPv4 address, kept in host byte order. Ordered as its number, which is
// the order of its dotted text octet by octet.
class Ipv4 {
public:
  constexpr Ipv4() noexcept = default;
  constexpr explicit Ipv4(std::uint32_t host_order) noexcept
      : host_(host_order) {}
  constexpr Ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                 std::uint8_t d) noexcept
      : host_(std::uint32_t{a} << 24 | std::uint32_t{b} << 16 |
              std::uint32_t{c} << 8 | d) {}

  static constexpr Ipv4 any() noexcept { return Ipv4(0u); }
  static constexpr Ipv4 loopback() noexcept { return Ipv4(127, 0, 0, 1); }
  static constexpr Ipv4 from_network(std::uint32_t network_order) noexcept {
    return Ipv4(detail::to_network(network_order));
  }

  // Exactly four decimal octets 0 to 255 separated by dots, nothing else.
  static Result<Ipv4> parse(std::string_view text) noexcept {
    Ipv4 ip;
    if (auto bad = take(text, ip))
      return *bad;
    if (!text.empty())
      return address_errc::trailing_characters;
    return ip;
  }

  constexpr std::uint32_t host_order() const noexcept { return host_; }
  // 224.0.0.0 to 239.255.255.255.
  constexpr bool is_multicast() const noexcept { return (host_ >> 28) == 0xEu; }
  constexpr std::uint32_t network_order() const noexcept {
    return detail::to_network(host_);
  }

  std::string to_string() const {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
      s += std::to_string((host_ >> shift) & 0xFFu);
      if (shift != 0)
        s += '.';
    }
    return s;
  }

  friend constexpr bool operator==(Ipv4, Ipv4) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(Ipv4,
                                                    Ipv4) noexcept = default;

private:
  friend class Address;

  // Reads the address from the front of `text`, advancing it.
  static std::optional<address_errc> take(std::string_view &text,
                                          Ipv4 &out) noexcept {
    if (text.empty())
      return address_errc::empty;
    std::uint32_t host = 0;
    for (int i = 0; i < 4; ++i) {
      if (i != 0) {
        // Fewer than four octets end at the port or the end of the text;
        // anything else where a dot belongs is not part of a number.
        if (text.empty() || text.front() == ':')
          return address_errc::wrong_octet_count;
        if (text.front() != '.')
          return address_errc::bad_octet;
        text.remove_prefix(1);
      }
      std::uint32_t octet = 0;
      if (auto bad =
              detail::take_decimal(text, 255, octet, address_errc::bad_octet,
                                   address_errc::octet_out_of_range))
        return bad;
      host = host << 8 | octet;
    }
    if (!text.empty() && text.front() == '.')
      return address_errc::wrong_octet_count;
    out = Ipv4(host);
    return std::nullopt;
  }

  std::uint32_t host_ = 0;
};

// An IPv4 address and a UDP port, ordered by address, then port.
class Address {
public:
  constexpr Address() noexcept = default;
  constexpr Address(Ipv4 ip, std::uint16_t port) noexcept
      : ip_(ip), port_(port) {}

  // "a.b.c.d:port": four decimal octets 0 to 255, a port 0 to 65535, no
  // leading zeros, nothing before or after.
  static Result<Address> parse(std::string_view text) noexcept {
    Ipv4 ip;
    if (auto bad = Ipv4::take(text, ip))
      return *bad;
    if (text.empty())
      return address_errc::missing_port;
    if (text.front() != ':')
      return address_errc::trailing_characters;
    text.remove_prefix(1);
    std::uint32_t port = 0;
    if (auto bad =
            detail::take_decimal(text, 65535, port, address_errc::bad_port,
                                 address_errc::port_out_of_range))
      return *bad;
    if (!text.empty())
      return address_errc::trailing_characters;
    return Address(ip, static_cast<std::uint16_t>(port));
  }

  // The address of a socket call's sockaddr_in; address_family_not_supported
  // when it is not an AF_INET one.
  static Result<Address> from_sockaddr_in(const sockaddr_in &sa) noexcept {
    if (sa.sin_family != AF_INET)
      return detail::system_error(std::errc::address_family_not_supported);
    return Address(Ipv4::from_network(sa.sin_addr.s_addr), ntohs(sa.sin_port));
  }

  // An AF_INET sockaddr_in for the socket calls, zero but for the address.
  sockaddr_in to_sockaddr_in() const noexcept {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = ip_.network_order();
    return sa;
  }

  constexpr Ipv4 ip() const noexcept { return ip_; }
  constexpr std::uint16_t port() const noexcept { return port_; }

  std::string to_string() const {
    return ip_.to_string() + ':' + std::to_string(port_);
  }

  friend constexpr bool operator==(Address, Address) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(Address,
                                                    Address) noexcept = default;

private:
  Ipv4 ip_;
  std::uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------

// One reference to a library packet. Copies share the packet (each holds a
// reference of its own), moves hand the reference over, destruction gives
// it back. The payload itself is not guarded: holders of one packet on
// several threads agree among themselves who writes it.
class Packet {
public:
  constexpr Packet() noexcept = default;

  // A new packet, or ENOMEM.
  static Result<Packet> allocate() noexcept {
    VeskPkt p = veskAllocPacket();
    if (p == nullptr)
      return detail::system_error(std::errc::not_enough_memory);
    return adopt(p);
  }

  // Takes over one reference the caller holds on `handle`.
  static Packet adopt(VeskPkt handle) noexcept { return Packet(handle); }

  Packet(const Packet &other) noexcept : handle_(other.handle_) {
    if (handle_ != nullptr)
      veskRefPacket(handle_);
  }
  Packet(Packet &&other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  Packet &operator=(const Packet &other) noexcept {
    Packet copy(other);
    swap(copy);
    return *this;
  }
  Packet &operator=(Packet &&other) noexcept {
    Packet taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~Packet() { veskFreePacket(handle_); }

  void swap(Packet &other) noexcept { std::swap(handle_, other.handle_); }

  explicit operator bool() const noexcept { return handle_ != nullptr; }
  VeskPkt get() const noexcept { return handle_; }
  // Hands the reference to the caller, who must give it back.
  [[nodiscard]] VeskPkt release() noexcept {
    return std::exchange(handle_, nullptr);
  }

  // The whole payload area, payload_capacity bytes whatever was received
  // into it; an empty span for an empty packet. Through a const Packet the
  // bytes are read-only.
  std::span<std::byte> payload() noexcept { return area(); }
  std::span<const std::byte> payload() const noexcept { return area(); }

  // Length of the datagram as it was sent, which may exceed the payload
  // area (contents() holds what fits); nothing for a packet that was
  // allocated rather than received, or for an empty one.
  std::optional<std::size_t> datagram_length() const noexcept {
    if (handle_ == nullptr)
      return std::nullopt;
    int len = veskPktLen(handle_);
    if (len < 0)
      return std::nullopt;
    return static_cast<std::size_t>(len);
  }
  // The older name of datagram_length(). Echo contents().size(), not this:
  // for a cut datagram it is more than the packet holds.
  [[deprecated("use datagram_length()")]] std::optional<std::size_t>
  size() const noexcept {
    return datagram_length();
  }

  // Whether the datagram was longer than the payload area and got cut.
  bool truncated() const noexcept {
    return datagram_length().value_or(0) > payload_capacity;
  }

  // The received bytes that the payload area holds; empty for an empty
  // packet or one never received. Read-only through a const Packet.
  std::span<std::byte> contents() noexcept { return held(); }
  std::span<const std::byte> contents() const noexcept { return held(); }

  // contents() as text, for a datagram that carries text.
  std::string_view text() const noexcept {
    const auto bytes = contents();
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
  }

  // Sends the first `len` payload bytes back to the sender through the
  // endpoint the packet came in on, from reply_address(). Refused, sending
  // nothing: an empty packet (invalid_argument), a length beyond the payload
  // area (message_size), a packet never received, which has no sender to
  // answer (destination_address_required). The send itself is not
  // reported: the library's reply returns nothing, so one that the system
  // refuses, or whose endpoint was closed since, is success here too.
  Result<void> reply(std::size_t len) const noexcept {
    if (handle_ == nullptr)
      return detail::system_error(std::errc::invalid_argument);
    if (len > payload_capacity)
      return detail::system_error(std::errc::message_size);
    if (veskPktSender(handle_, nullptr, nullptr) != 0)
      return detail::system_error(std::errc::destination_address_required);
    veskReturnPacket(handle_, static_cast<int>(len));
    return {};
  }

  // Who sent the datagram; nothing for an empty packet or one that was
  // never received.
  std::optional<Address> sender() const noexcept {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    if (handle_ == nullptr || veskPktSender(handle_, &ip, &port) != 0)
      return std::nullopt;
    return Address(Ipv4::from_network(ip), port);
  }

  // The local address a reply leaves from: the one the datagram was sent
  // to, or for a datagram sent to a group or a broadcast address, the
  // address of the interface it came in on. Nothing for an empty packet,
  // one never received, or one received on a descriptor that does not
  // report it.
  std::optional<Ipv4> reply_address() const noexcept {
    std::uint32_t ip = 0;
    if (handle_ == nullptr || veskPktDest(handle_, &ip) != 0)
      return std::nullopt;
    return Ipv4::from_network(ip);
  }
  // The older name of reply_address(); it is not a group's address.
  [[deprecated("use reply_address()")]] std::optional<Ipv4>
  destination() const noexcept {
    return reply_address();
  }

  // When the system received the datagram (its clock, CLOCK_REALTIME), the
  // TOS byte (DSCP and ECN bits) and the TTL it came with: each when the
  // endpoint's receives record it (Endpoint::set_recv_info) and the system
  // gave it; nothing otherwise, and for an empty or unreceived packet.
  std::optional<std::chrono::system_clock::time_point>
  received_at() const noexcept {
    timespec ts{};
    if (handle_ == nullptr || veskPktTime(handle_, &ts) != 0)
      return std::nullopt;
    const auto since_epoch =
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            since_epoch));
  }
  std::optional<std::uint8_t> tos() const noexcept {
    return byte_fact(handle_ == nullptr ? -1 : veskPktTos(handle_));
  }
  std::optional<std::uint8_t> ttl() const noexcept {
    return byte_fact(handle_ == nullptr ? -1 : veskPktTtl(handle_));
  }

private:
  explicit Packet(VeskPkt handle) noexcept : handle_(handle) {}

  std::span<std::byte> area() const noexcept {
    if (handle_ == nullptr)
      return {};
    return {static_cast<std::byte *>(veskBufPtr(handle_)), payload_capacity};
  }
  std::span<std::byte> held() const noexcept {
    const std::size_t n = datagram_length().value_or(0);
    return area().first(std::min(n, area().size()));
  }

  static std::optional<std::uint8_t> byte_fact(int value) noexcept {
    if (value < 0)
      return std::nullopt;
    return static_cast<std::uint8_t>(value);
  }
  VeskPkt handle_ = nullptr;
};

// An error the network (or this host) reported about a datagram the
// endpoint sent, as Endpoint::next_error() takes it from the queue.
struct Error {
  // connection_refused, host_unreachable, message_size, ...
  std::error_code error;
  // The destination of the datagram that caused it.
  Address destination;
  // ICMP type and code; 0 and 0 for an error this host raised itself.
  std::uint8_t icmp_type{};
  std::uint8_t icmp_code{};
  // Who reported it, the peer or a router; nothing: this host.
  std::optional<Ipv4> reporter;
  // For message_size: the MTU the router (or the local device) gave.
  std::optional<std::uint32_t> mtu;

  static Error from(const VeskError &e) noexcept {
    Error out;
    out.error = std::error_code(e.error, std::system_category());
    out.destination = Address(Ipv4::from_network(e.dest_addr), e.dest_port);
    out.icmp_type = e.icmp_type;
    out.icmp_code = e.icmp_code;
    if (e.reporter != 0)
      out.reporter = Ipv4::from_network(e.reporter);
    if (e.mtu != 0)
      out.mtu = e.mtu;
    return out;
  }
};

// A received packet and who sent it.
struct Received {
  Packet packet;
  Address sender;
};

// ---------------------------------------------------------------------------
// Endpoints
// ---------------------------------------------------------------------------

// The one error a send of a char array gives, at compile time.
#define VESK_CHAR_ARRAY_REFUSED                                                \
  "vesk: a send takes no char array (a string literal included): for text "    \
  "pass a std::string_view or std::string (\"hi\"sv, "                         \
  "std::string_view(buf, len)), for every byte of the array pass "             \
  "std::as_bytes(std::span(array))"

// clang-format off
// The element types a send takes bytes from.
template <class T>
concept byte_like = std::same_as<std::remove_cv_t<T>, char> ||
                    std::same_as<std::remove_cv_t<T>, unsigned char> ||
                    std::same_as<std::remove_cv_t<T>, std::byte>;

// A built-in array of char, a string literal included. The sends refuse
// it: whether it is text up to a zero byte or bytes to its full extent
// cannot be told from its type, and either guess sends the wrong bytes for
// the other (a frame cut at its first zero, or a literal with its zero).
template <class A>
concept char_array =
    std::is_array_v<A> &&
    std::same_as<std::remove_cv_t<std::remove_extent_t<A>>, char>;

// A contiguous, sized range of bytes: std::string, std::string_view,
// std::vector<unsigned char>, std::array<std::byte, N>, std::span,
// unsigned char and std::byte arrays (their full extent), ...
template <class R>
concept byte_range =
    std::ranges::contiguous_range<const R> &&
    std::ranges::sized_range<const R> &&
    byte_like<std::ranges::range_value_t<const R>> && !char_array<R>;

// A C string (const char *, sent up to its zero): what converts to
// std::string_view and is neither a byte_range nor a char array.
template <class S>
concept text_like = std::is_convertible_v<const S &, std::string_view> &&
                    !byte_range<S> && !char_array<S>;
// clang-format on

namespace detail {
// A time-out in whole milliseconds for the library: rounded up, so that a
// wait is never shorter than asked (500us waits 1 ms), a negative one
// stays negative (and is refused), and beyond int it is INT_MAX.
template <class Rep, class Period>
int timeout_ms(std::chrono::duration<Rep, Period> timeout) noexcept {
  using std::chrono::milliseconds;
  // Compared in floating point first, so that no unit overflows on its way
  // to milliseconds.
  const std::chrono::duration<double, std::milli> approx = timeout;
  if (approx.count() != approx.count()) // NaN
    return -1;
  if (approx.count() >= INT_MAX)
    return INT_MAX;
  if (approx.count() <= INT_MIN)
    return INT_MIN;
  if (timeout < timeout.zero())
    return static_cast<int>(std::chrono::floor<milliseconds>(timeout).count());
  return static_cast<int>(std::chrono::ceil<milliseconds>(timeout).count());
}

// Lengths beyond int reach the library as INT_MAX, which it refuses as too
// long for a packet, giving the reference back as for any other refusal.
inline int length_arg(std::size_t len) noexcept {
  return len > INT_MAX ? INT_MAX : static_cast<int>(len);
}

// The handles of consecutive packets as the library's array of handles: a
// Packet is exactly its handle, so the batch calls need no copy of them
// (which for 1024 packets would take 8 KiB of the caller's stack).
static_assert(std::is_standard_layout_v<Packet> &&
                  sizeof(Packet) == sizeof(VeskPkt),
              "a Packet is its handle and nothing else");
inline const VeskPkt *handles(std::span<const Packet> packets) noexcept {
  return reinterpret_cast<const VeskPkt *>(packets.data());
}

inline Result<std::size_t> byte_count(int result) noexcept {
  if (result < 0)
    return error_from_result(result);
  return static_cast<std::size_t>(result);
}

template <class> inline constexpr bool refused_char_array = false;

// Whether an integer of any type is a port number, 0 to 65535.
template <std::integral P> constexpr bool is_port(P port) noexcept {
  if constexpr (std::is_signed_v<P>)
    return port >= 0 && static_cast<long long>(port) <= 65535;
  else
    return static_cast<unsigned long long>(port) <= 65535;
}

// A destination the face's own connect set, as one word: the address in
// network order, the port, and a bit saying that one is set. Zero: none.
inline constexpr std::uint64_t destination_set = std::uint64_t{1} << 48;
constexpr std::uint64_t pack_destination(std::uint32_t network_ip,
                                         std::uint16_t port) noexcept {
  return destination_set | std::uint64_t{port} << 32 | network_ip;
}

template <byte_range R>
std::span<const std::byte> bytes_of(const R &range) noexcept {
  return std::as_bytes(
      std::span(std::ranges::data(range), std::ranges::size(range)));
}

inline std::span<const std::byte> bytes_of(std::string_view text) noexcept {
  return std::as_bytes(std::span(text.data(), text.size()));
}
} // namespace detail

// Interface address on which every endpoint joins and leaves groups; any()
// lets the system choose. Module-wide, read at each join and leave: for a
// group on several interfaces, set it and join, once per interface, and
// set it again before each leave.
inline void set_group_interface(Ipv4 ifaddr) noexcept {
  veskSetIfMcastInp(ifaddr.network_order());
}

// A UDP endpoint that owns its descriptor. Move-only; closing happens in
// the destructor or through close().
class Endpoint {
public:
  constexpr Endpoint() noexcept = default;

  // An endpoint bound to `port` on every local address; 0 lets the system
  // choose. When the descriptor would lie beyond the library's table, the
  // error is errc::descriptor_table_full, which compares equal to
  // std::errc::too_many_files_open.
  // A port outside 0 to 65535 is invalid_argument (the C call would use
  // its low 16 bits).
  template <std::integral Port = int>
  static Result<Endpoint> open(Port port = 0) noexcept {
    if (!detail::is_port(port))
      return detail::system_error(std::errc::invalid_argument);
    errno = 0;
    int sd = veskSocket(static_cast<int>(port));
    return opened(sd, errno);
  }

  // As open(), but the port may be shared with endpoints that processes of
  // the same user opened this way (veskSocketShared); an endpoint from
  // open() on the port, or one from open_shared() there, makes the other
  // fail with std::errc::address_in_use.
  template <std::integral Port = int>
  static Result<Endpoint> open_shared(Port port = 0) noexcept {
    if (!detail::is_port(port))
      return detail::system_error(std::errc::invalid_argument);
    errno = 0;
    int sd = veskSocketShared(static_cast<int>(port));
    return opened(sd, errno);
  }

  // Takes over a descriptor that came from veskSocket.
  static Endpoint adopt(int sd) noexcept { return Endpoint(sd); }

  Endpoint(const Endpoint &) = delete;
  Endpoint &operator=(const Endpoint &) = delete;
  Endpoint(Endpoint &&other) noexcept
      : sd_(std::exchange(other.sd_, -1)),
        destination_(other.destination_.exchange(0)) {}
  Endpoint &operator=(Endpoint &&other) noexcept {
    if (this != &other) {
      (void)close();
      sd_ = std::exchange(other.sd_, -1);
      destination_.store(other.destination_.exchange(0));
    }
    return *this;
  }
  ~Endpoint() { (void)close(); }

  bool is_open() const noexcept { return sd_ >= 0; }
  int descriptor() const noexcept { return sd_; }
  // Hands the descriptor to the caller, who must close it with veskClose
  // (which also frees its entry in the library's table).
  [[nodiscard]] int release() noexcept {
    destination_.store(0);
    return std::exchange(sd_, -1);
  }

  [[nodiscard]] std::error_code close() noexcept {
    if (sd_ < 0)
      return {};
    destination_.store(0);
    return error_from_result(veskClose(std::exchange(sd_, -1)));
  }

  // The port the endpoint is bound to (useful after open(0)).
  Result<std::uint16_t> local_port() const noexcept {
    int port = veskLocalPort(sd_);
    if (port < 0)
      return error_from_result(port);
    return static_cast<std::uint16_t>(port);
  }

  // Sets the default destination: a system association for a unicast
  // address, a remembered one for a broadcast or multicast group
  // (veskConnect). The Endpoint remembers it too, so that send() goes to it
  // as send_to() does, without the lock that veskSend shares with every
  // endpoint; a sendto with an address works on a connected UDP socket, and
  // the association still filters what is received. After a failed
  // connect, send() goes wherever veskSend would.
  [[nodiscard]] std::error_code connect(Address to) noexcept {
    // One connect of this Endpoint at a time, so that what it remembers is
    // what the last veskConnect set.
    while (connecting_.test_and_set(std::memory_order_acquire))
      connecting_.wait(true, std::memory_order_relaxed);
    destination_.store(0);
    const int result = veskConnect(sd_, to.ip().network_order(), to.port());
    if (result == 0)
      destination_.store(
          detail::pack_destination(to.ip().network_order(), to.port()));
    connecting_.clear(std::memory_order_release);
    connecting_.notify_one();
    return error_from_result(result);
  }

  // Sends bytes to the default destination: the one this Endpoint's
  // connect() set, or else whatever veskSend sends to (a descriptor that
  // was connected through the C call, or adopted).
  Result<std::size_t> send(std::span<const std::byte> bytes) noexcept {
    if (bytes.size() > INT_MAX)
      return detail::system_error(std::errc::message_size);
    const int len = static_cast<int>(bytes.size());
    const std::uint64_t to = destination_.load();
    if (to == 0)
      return detail::byte_count(veskSend(sd_, bytes.data(), len));
    return detail::byte_count(veskSendTo(sd_, bytes.data(), len,
                                         static_cast<std::uint32_t>(to),
                                         static_cast<std::uint16_t>(to >> 32)));
  }
  // As send(bytes), from any contiguous range of char, unsigned char or
  // std::byte, or from a C string, which goes without its terminating zero.
  template <byte_range R> Result<std::size_t> send(const R &bytes) noexcept {
    return send(detail::bytes_of(bytes));
  }
  template <text_like S> Result<std::size_t> send(const S &text) noexcept {
    return send(detail::bytes_of(std::string_view(text)));
  }
  // A char array, a string literal included, is refused: say what is meant.
  template <char_array A> Result<std::size_t> send(const A &) noexcept {
    static_assert(detail::refused_char_array<A>, VESK_CHAR_ARRAY_REFUSED);
    return std::size_t{0};
  }

  // Sends the first `len` payload bytes to the default destination, as
  // send(bytes) chooses it. The packet's reference is given back whatever
  // happens; pass a copy to keep the packet.
  Result<std::size_t> send(Packet packet, std::size_t len) noexcept {
    if (!packet)
      return detail::system_error(std::errc::invalid_argument);
    const std::uint64_t to = destination_.load();
    if (to == 0)
      return detail::byte_count(
          veskSendPkt(sd_, packet.release(), detail::length_arg(len)));
    return detail::byte_count(veskSendPktTo(
        sd_, packet.release(), detail::length_arg(len),
        static_cast<std::uint32_t>(to), static_cast<std::uint16_t>(to >> 32)));
  }

  // As send(packet, len), to an explicit destination.
  Result<std::size_t> send_to(Packet packet, std::size_t len,
                              Address to) noexcept {
    if (!packet)
      return detail::system_error(std::errc::invalid_argument);
    return detail::byte_count(
        veskSendPktTo(sd_, packet.release(), detail::length_arg(len),
                      to.ip().network_order(), to.port()));
  }

  // As send_to(packet, len, to), from a buffer of the caller's: no packet,
  // no lock, and no length limit but the system's.
  Result<std::size_t> send_to(std::span<const std::byte> bytes,
                              Address to) noexcept {
    if (bytes.size() > INT_MAX)
      return detail::system_error(std::errc::message_size);
    return detail::byte_count(veskSendTo(sd_, bytes.data(),
                                         static_cast<int>(bytes.size()),
                                         to.ip().network_order(), to.port()));
  }
  // As send_to(bytes, to), from a range or a text as send() takes them.
  template <byte_range R>
  Result<std::size_t> send_to(const R &bytes, Address to) noexcept {
    return send_to(detail::bytes_of(bytes), to);
  }
  template <text_like S>
  Result<std::size_t> send_to(const S &text, Address to) noexcept {
    return send_to(detail::bytes_of(std::string_view(text)), to);
  }
  template <char_array A>
  Result<std::size_t> send_to(const A &, Address) noexcept {
    static_assert(detail::refused_char_array<A>, VESK_CHAR_ARRAY_REFUSED);
    return std::size_t{0};
  }

  // Sends the first lens[i] payload bytes of each packet to the default
  // destination, in order, 64 per library call; the packets stay the
  // caller's. Every packet and length is checked before anything is sent.
  // The count sent may be below packets.size(): the sends stop at the first
  // that fails or comes back short, and the error is the result only when
  // nothing was sent.
  Result<std::size_t> send_batch(std::span<const Packet> packets,
                                 std::span<const std::size_t> lens) noexcept {
    if (lens.size() != packets.size())
      return detail::system_error(std::errc::invalid_argument);
    return send_batch_(packets, [lens](std::size_t i) { return lens[i]; });
  }
  // As send_batch(packets, lens), `len` bytes of every packet. (A template,
  // so that send_batch(packets, {}) still means no lengths at all.)
  template <std::integral N>
  Result<std::size_t> send_batch(std::span<const Packet> packets,
                                 N len) noexcept {
    const std::size_t bytes =
        std::cmp_less(len, 0) ? SIZE_MAX : static_cast<std::size_t>(len);
    return send_batch_(packets, [bytes](std::size_t) { return bytes; });
  }

  // Waits up to `timeout`, then fills as many of `packets` as datagrams are
  // queued. Each packet must be held here alone (device_or_resource_busy
  // otherwise). 0 on time-out; the packets past the count are untouched.
  Result<std::size_t>
  receive_batch(std::span<Packet> packets,
                std::chrono::milliseconds timeout) noexcept {
    return receive_batch_(packets, detail::timeout_ms(timeout));
  }
  // As receive_batch(packets, milliseconds), any duration rounded up.
  template <class Rep, class Period>
  Result<std::size_t>
  receive_batch(std::span<Packet> packets,
                std::chrono::duration<Rep, Period> timeout) noexcept {
    return receive_batch_(packets, detail::timeout_ms(timeout));
  }

  // Waits up to `timeout` for one datagram. The error tells a time-out
  // (std::errc::timed_out) from a refusal (connection_refused after an ICMP
  // port unreachable), an interruption (interrupted) or a shortage
  // (not_enough_memory). A negative time-out is refused (invalid_argument).
  Result<Received> receive(std::chrono::milliseconds timeout) noexcept {
    return receive_(detail::timeout_ms(timeout));
  }
  // As receive(milliseconds), any duration rounded up to whole
  // milliseconds: 500us waits 1 ms.
  template <class Rep, class Period>
  Result<Received>
  receive(std::chrono::duration<Rep, Period> timeout) noexcept {
    return receive_(detail::timeout_ms(timeout));
  }

  // As receive, waiting until `deadline` (rounded up to whole
  // milliseconds) on its clock; a deadline already passed takes what is
  // queued without waiting.
  template <class Clock, class Duration>
  Result<Received>
  receive_until(std::chrono::time_point<Clock, Duration> deadline) noexcept {
    const auto left = deadline - Clock::now();
    return receive_(left > left.zero() ? detail::timeout_ms(left) : 0);
  }

  // A datagram already queued, without waiting, for programs that wait on
  // descriptor() in an event loop of their own. Nothing queued is
  // resource_unavailable_try_again (EAGAIN), as a non-blocking read has it.
  Result<Received> try_receive() noexcept {
    auto got = receive_(0);
    if (!got && got.error() == std::errc::timed_out)
      return detail::system_error(std::errc::resource_unavailable_try_again);
    return got;
  }

  // Join and leave use the interface that set_group_interface names at the
  // time of the call: with several interfaces, set it before each join and
  // again before each leave (a leave on another interface than the join is
  // address_not_available; a join on an address no interface has,
  // no_such_device).
  [[nodiscard]] std::error_code join(Ipv4 group) noexcept {
    return error_from_result(veskJoinMcast(sd_, group.network_order()));
  }
  [[nodiscard]] std::error_code leave(Ipv4 group) noexcept {
    return error_from_result(veskLeaveMcast(sd_, group.network_order()));
  }
  // Interface through which this endpoint's multicast datagrams leave.
  [[nodiscard]] std::error_code multicast_out(Ipv4 ifaddr) noexcept {
    return error_from_result(veskSetIfMcastOut(sd_, ifaddr.network_order()));
  }

  // Time-to-live of this endpoint's multicast datagrams, 0 to 255 (0: they
  // stay on this host; the system's default is 1), and whether members on
  // this host get them too (the default). invalid_argument for a ttl out
  // of range.
  [[nodiscard]] Result<void> set_multicast_ttl(int ttl) noexcept {
    return error_from_result(veskSetMcastTtl(sd_, ttl));
  }
  [[nodiscard]] Result<void> set_multicast_loop(bool on) noexcept {
    return error_from_result(veskSetMcastLoop(sd_, on ? 1 : 0));
  }

  // Lets the system hand this endpoint several datagrams of one sender in
  // one read (on) or not (off); receives still give one datagram per
  // packet, and what a read brings beyond a receive is kept for the next
  // one. no_protocol_option where the system cannot coalesce.
  [[nodiscard]] Result<void> set_coalescing(bool on) noexcept {
    return error_from_result(veskSetCoalescing(sd_, on ? 1 : 0));
  }

  // The most datagrams one segmented send of a batch carries: 2 to 64 (the
  // default), or 1 to send each datagram on its own; invalid_argument for
  // any other number.
  [[nodiscard]] Result<void> set_segmentation(int max_segments) noexcept {
    return error_from_result(veskSetSegmentation(sd_, max_segments));
  }

  // What this endpoint's receives record per datagram, VESK_INFO_* bits:
  // VESK_INFO_TIME, _TOS and _TTL for Packet::received_at(), tos(), ttl();
  // VESK_INFO_ERRORS queues errors for next_error(). 0 records nothing.
  [[nodiscard]] Result<void> set_recv_info(int flags) noexcept {
    return error_from_result(veskSetRecvInfo(sd_, flags));
  }
  // The TOS byte (DSCP and ECN bits) of this endpoint's sends.
  [[nodiscard]] Result<void> set_tos(std::uint8_t tos) noexcept {
    return error_from_result(veskSetTos(sd_, tos));
  }
  // The oldest queued error, without waiting; nothing when none is queued.
  Result<std::optional<Error>> next_error() noexcept {
    VeskError e{};
    int got = veskRecvError(sd_, &e);
    if (got < 0)
      return error_from_result(got);
    if (got == 0)
      return std::optional<Error>();
    return std::optional<Error>(Error::from(e));
  }
  // The path MTU the system holds for the connected destination.
  Result<std::size_t> path_mtu() const noexcept {
    return detail::byte_count(veskPathMtu(sd_));
  }
  // Sends carry the don't-fragment bit; one larger than the known path MTU
  // fails with message_size.
  [[nodiscard]] Result<void> set_dont_fragment(bool on) noexcept {
    return error_from_result(veskSetDontFragment(sd_, on ? 1 : 0));
  }
  // Datagrams the system dropped at this endpoint's receive buffer.
  Result<std::uint64_t> drops() const noexcept {
    std::uint64_t count = 0;
    if (int bad = veskDrops(sd_, &count); bad < 0)
      return error_from_result(bad);
    return count;
  }
  // Datagrams kept from a coalesced read (veskPending): an event loop of
  // the program's own takes them with try_receive while this is above 0
  // before it waits on descriptor() again.
  Result<std::size_t> pending() const noexcept {
    return detail::byte_count(veskPending(sd_));
  }

private:
  explicit Endpoint(int sd) noexcept : sd_(sd) {}

  // The endpoint or the error of a veskSocket result, given the errno it
  // left. A bare -1 is the library's table refusal when errno is EMFILE,
  // and otherwise a system call that failed with errno 0 (EPERM as for
  // any other -1).
  static Result<Endpoint> opened(int result, int error_number) noexcept {
    if (result >= 0)
      return Endpoint(result);
    if (result == -1 && error_number == EMFILE)
      return errc::descriptor_table_full;
    return error_from_result(result);
  }

  Result<Received> receive_(int timeout_ms) noexcept {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    VeskPkt p = veskRecvFrom(sd_, timeout_ms, &ip, &port);
    if (p == nullptr)
      return std::error_code(errno != 0 ? errno : EIO, std::system_category());
    return Received{Packet::adopt(p), Address(Ipv4::from_network(ip), port)};
  }

  Result<std::size_t> receive_batch_(std::span<Packet> packets,
                                     int timeout_ms) noexcept {
    if (packets.empty() || packets.size() > max_batch)
      return detail::system_error(std::errc::invalid_argument);
    return detail::byte_count(
        veskRecvBatch(sd_, timeout_ms,
                      const_cast<VeskPkt *>(detail::handles(packets)),
                      static_cast<int>(packets.size())));
  }

  // length_of(i): the bytes of packets[i] to send.
  template <class LengthOf>
  Result<std::size_t> send_batch_(std::span<const Packet> packets,
                                  LengthOf length_of) noexcept {
    if (packets.empty() || packets.size() > max_batch)
      return detail::system_error(std::errc::invalid_argument);
    // Everything is checked before the first send, as the library checks
    // a batch it gets whole.
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (!packets[i])
        return detail::system_error(std::errc::invalid_argument);
      if (length_of(i) > VESK_PAYLOAD_MAX)
        return detail::system_error(std::errc::message_size);
    }
    // 64 per library call: the lengths need a copy as int, on the stack.
    std::size_t sent = 0;
    while (sent < packets.size()) {
      constexpr std::size_t chunk = 64;
      const std::size_t want = std::min(packets.size() - sent, chunk);
      int lengths[chunk];
      for (std::size_t i = 0; i < want; ++i)
        lengths[i] = detail::length_arg(length_of(sent + i));
      int done = veskSendBatch(sd_, detail::handles(packets.subspan(sent)),
                               lengths, static_cast<int>(want));
      if (done < 0)
        return sent > 0 ? Result<std::size_t>(sent)
                        : Result<std::size_t>(error_from_result(done));
      sent += static_cast<std::size_t>(done);
      if (static_cast<std::size_t>(done) < want)
        break;
    }
    return sent;
  }

  int sd_ = -1;
  // The destination connect() set (detail::pack_destination), 0 for none.
  std::atomic<std::uint64_t> destination_{0};
  std::atomic_flag connecting_;
};

// ---------------------------------------------------------------------------
// Waiting on several endpoints
// ---------------------------------------------------------------------------

namespace detail {
inline Result<std::vector<std::size_t>>
wait_ms(std::span<const Endpoint *const> endpoints, int timeout_ms) noexcept {
  if (endpoints.empty() || timeout_ms < 0)
    return system_error(std::errc::invalid_argument);
  try {
    std::vector<pollfd> fds(endpoints.size());
    std::vector<bool> kept(endpoints.size());
    bool any_kept = false;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      if (endpoints[i] == nullptr || !endpoints[i]->is_open())
        return system_error(std::errc::bad_file_descriptor);
      const int sd = endpoints[i]->descriptor();
      // Datagrams kept from a coalesced read do not make the descriptor
      // readable: they are counted here, and the wait then only polls.
      const int pending = veskPending(sd);
      if (pending < 0)
        return error_from_result(pending);
      kept[i] = pending > 0;
      any_kept = any_kept || kept[i];
      fds[i] = pollfd{sd, POLLIN, 0};
    }
    const int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()),
                         any_kept ? 0 : timeout_ms);
    if (n < 0)
      return std::error_code(errno, std::system_category());
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLNVAL) != 0)
        return system_error(std::errc::bad_file_descriptor);
      // A queued error (POLLERR) is something a receive reports at once.
      if (kept[i] || (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0)
        ready.push_back(i);
    }
    return ready;
  } catch (const std::bad_alloc &) {
    return system_error(std::errc::not_enough_memory);
  }
}
} // namespace detail

// Waits up to `timeout` (rounded up to whole milliseconds) until at least
// one of `endpoints` can be received from without blocking, datagrams kept
// from a coalesced read included, and says which: their positions in
// `endpoints`, in order; none on time-out. For a program with several
// endpoints and no event loop of its own. Refused: no endpoints or a
// negative time-out (invalid_argument), one that is not open
// (bad_file_descriptor); a signal ends the wait with interrupted.
template <class Rep, class Period>
Result<std::vector<std::size_t>>
wait(std::span<const Endpoint *const> endpoints,
     std::chrono::duration<Rep, Period> timeout) noexcept {
  return detail::wait_ms(endpoints, detail::timeout_ms(timeout));
}
// As wait(span, timeout), for endpoints named in place: wait({&a, &b}, 1s).
template <class Rep, class Period>
Result<std::vector<std::size_t>>
wait(std::initializer_list<const Endpoint *> endpoints,
     std::chrono::duration<Rep, Period> timeout) noexcept {
  return detail::wait_ms(std::span(endpoints.begin(), endpoints.size()),
                         detail::timeout_ms(timeout));
}
// As wait(span, timeout), for endpoints side by side (a std::vector of
// them, an array).
template <class Rep, class Period>
Result<std::vector<std::size_t>>
wait(std::span<const Endpoint> endpoints,
     std::chrono::duration<Rep, Period> timeout) noexcept {
  try {
    std::vector<const Endpoint *> each;
    each.reserve(endpoints.size());
    for (const Endpoint &ep : endpoints)
      each.push_back(&ep);
    return detail::wait_ms(each, detail::timeout_ms(timeout));
  } catch (const std::bad_alloc &) {
    return detail::system_error(std::errc::not_enough_memory);
  }
}

// As wait, until `deadline` on its clock; a deadline already passed looks
// without waiting.
template <class Endpoints, class Clock, class Duration>
Result<std::vector<std::size_t>>
wait_until(const Endpoints &endpoints,
           std::chrono::time_point<Clock, Duration> deadline) noexcept {
  const auto left = deadline - Clock::now();
  return wait(endpoints, left > left.zero() ? left : left.zero());
}
template <class Clock, class Duration>
Result<std::vector<std::size_t>>
wait_until(std::initializer_list<const Endpoint *> endpoints,
           std::chrono::time_point<Clock, Duration> deadline) noexcept {
  const auto left = deadline - Clock::now();
  return wait(endpoints, left > left.zero() ? left : left.zero());
}

} // namespace vesk

// Hashes for unordered containers keyed by address.
template <> struct std::hash<vesk::Ipv4> {
  std::size_t operator()(vesk::Ipv4 ip) const noexcept {
    return std::hash<std::uint32_t>{}(ip.host_order());
  }
};
template <> struct std::hash<vesk::Address> {
  std::size_t operator()(vesk::Address a) const noexcept {
    return std::hash<std::uint64_t>{}(std::uint64_t{a.ip().host_order()} << 16 |
                                      a.port());
  }
};

#if defined(__cpp_lib_format)
// std::format("{}", ip) and "{}" of an Address, as to_string() writes them;
// the string options (width, fill, alignment) apply.
template <>
struct std::formatter<vesk::Ipv4, char> : std::formatter<std::string_view> {
  template <class FormatContext>
  auto format(vesk::Ipv4 ip, FormatContext &ctx) const {
    return std::formatter<std::string_view>::format(ip.to_string(), ctx);
  }
};
template <>
struct std::formatter<vesk::Address, char> : std::formatter<std::string_view> {
  template <class FormatContext>
  auto format(vesk::Address a, FormatContext &ctx) const {
    return std::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
#endif

#endif // C++20
#endif // VESK_HPP
