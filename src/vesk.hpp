// SPDX-License-Identifier: MIT
// vesk.hpp - a C++20 face for the vesk interface, header only.
//
// Every call goes straight to the C functions of vesk.h; this header adds
// ownership and types, not behaviour. An Endpoint owns its descriptor and
// closes it when destroyed; a Packet owns one reference and gives it back
// when destroyed. Failures come back as std::error_code (the negated result
// of the C call, in std::system_category) or as a Result holding one; no
// exception is thrown for anything the network or the system does.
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
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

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
// "errno read 0" and its descriptor-table refusal) reads as error number 1.
inline std::error_code error_from_result(int result) noexcept {
  if (result >= 0)
    return {};
  return {-result, std::system_category()};
}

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

inline const std::error_category &address_category() noexcept {
  static const detail::address_category_impl category;
  return category;
}

inline std::error_code make_error_code(address_errc e) noexcept {
  return {static_cast<int>(e), address_category()};
}

} // namespace vesk

template <>
struct std::is_error_code_enum<vesk::address_errc> : std::true_type {};

namespace vesk {

// A value or the error that prevented it, in the manner of std::expected.
// Reading the value of a Result that holds an error is a caller error, as
// with std::optional's operator*.
template <class T> class [[nodiscard]] Result {
public:
  Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>)
      : value_(std::move(value)) {}
  // `error` is a real error, never the empty code.
  Result(std::error_code error) noexcept : error_(error) {}
  Result(address_errc error) noexcept : error_(error) {}

  bool has_value() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  std::error_code error() const noexcept { return error_; }

  T &value() &noexcept { return *value_; }
  const T &value() const &noexcept { return *value_; }
  T &&value() &&noexcept { return std::move(*value_); }
  T &operator*() &noexcept { return *value_; }
  const T &operator*() const &noexcept { return *value_; }
  T &&operator*() &&noexcept { return std::move(*value_); }
  T *operator->() noexcept { return &*value_; }
  const T *operator->() const noexcept { return &*value_; }

  template <class U> T value_or(U &&fallback) const & {
    return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

private:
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

// An IPv4 address, kept in host byte order.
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

// An IPv4 address and a UDP port.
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

  constexpr Ipv4 ip() const noexcept { return ip_; }
  constexpr std::uint16_t port() const noexcept { return port_; }

  std::string to_string() const {
    return ip_.to_string() + ':' + std::to_string(port_);
  }

  friend constexpr bool operator==(Address, Address) noexcept = default;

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
      return std::make_error_code(std::errc::not_enough_memory);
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

  // The whole payload area, whatever was received into it. The packet must
  // not be empty.
  std::span<std::byte, payload_capacity> payload() const noexcept {
    return std::span<std::byte, payload_capacity>(
        static_cast<std::byte *>(veskBufPtr(handle_)), payload_capacity);
  }

  // Length of the received datagram, which may exceed the payload area;
  // nothing for a packet that was allocated rather than received, or for
  // an empty one.
  std::optional<std::size_t> size() const noexcept {
    if (handle_ == nullptr)
      return std::nullopt;
    int len = veskPktLen(handle_);
    if (len < 0)
      return std::nullopt;
    return static_cast<std::size_t>(len);
  }

  // Whether the datagram was longer than the payload area and got cut.
  bool truncated() const noexcept {
    return size().value_or(0) > payload_capacity;
  }

  // The received bytes that the payload area holds.
  std::span<std::byte> contents() const noexcept {
    if (handle_ == nullptr)
      return {};
    std::size_t n = size().value_or(0);
    return payload().first(n < payload_capacity ? n : payload_capacity);
  }

  // Sends the first `len` payload bytes back to the sender through the
  // endpoint the packet came in on. The library reports no outcome, and a
  // length beyond the payload area, like an empty packet, sends nothing.
  void reply(std::size_t len) const noexcept {
    if (handle_ == nullptr)
      return;
    veskReturnPacket(handle_, len > payload_capacity ? VESK_PAYLOAD_MAX + 1
                                                     : static_cast<int>(len));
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

  // The local address the datagram was sent to (where a reply leaves from);
  // nothing for an empty packet, one never received, or one received on a
  // descriptor that does not report it.
  std::optional<Ipv4> destination() const noexcept {
    std::uint32_t ip = 0;
    if (handle_ == nullptr || veskPktDest(handle_, &ip) != 0)
      return std::nullopt;
    return Ipv4::from_network(ip);
  }

private:
  explicit Packet(VeskPkt handle) noexcept : handle_(handle) {}
  VeskPkt handle_ = nullptr;
};

// A received packet and who sent it.
struct Received {
  Packet packet;
  Address sender;
};

// ---------------------------------------------------------------------------
// Endpoints
// ---------------------------------------------------------------------------

namespace detail {
inline int clamp_to_int(long long value) noexcept {
  if (value > INT_MAX)
    return INT_MAX;
  if (value < INT_MIN)
    return INT_MIN;
  return static_cast<int>(value);
}

// Lengths beyond int reach the library as INT_MAX, which it refuses as too
// long for a packet, giving the reference back as for any other refusal.
inline int length_arg(std::size_t len) noexcept {
  return len > INT_MAX ? INT_MAX : static_cast<int>(len);
}

inline std::uint16_t port_to_host(std::uint16_t network_order) noexcept {
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<std::uint16_t>(network_order >> 8 | network_order << 8);
  else
    return network_order;
}

inline Result<std::size_t> byte_count(int result) noexcept {
  if (result < 0)
    return error_from_result(result);
  return static_cast<std::size_t>(result);
}
} // namespace detail

// Interface address on which every endpoint joins and leaves groups; any()
// lets the system choose. Module-wide, read at each join and leave.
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
  // error is std::errc::too_many_files_open.
  static Result<Endpoint> open(std::uint16_t port = 0) noexcept {
    int sd = veskSocket(port);
    if (sd == -1)
      return std::make_error_code(std::errc::too_many_files_open);
    if (sd < 0)
      return error_from_result(sd);
    return adopt(sd);
  }

  // As open(), but the port may be shared with endpoints that processes of
  // the same user opened this way (veskSocketShared); an endpoint from
  // open() on the port, or one from open_shared() there, makes the other
  // fail with std::errc::address_in_use.
  static Result<Endpoint> open_shared(std::uint16_t port = 0) noexcept {
    int sd = veskSocketShared(port);
    if (sd == -1)
      return std::make_error_code(std::errc::too_many_files_open);
    if (sd < 0)
      return error_from_result(sd);
    return adopt(sd);
  }

  // Takes over a descriptor that came from veskSocket.
  static Endpoint adopt(int sd) noexcept { return Endpoint(sd); }

  Endpoint(const Endpoint &) = delete;
  Endpoint &operator=(const Endpoint &) = delete;
  Endpoint(Endpoint &&other) noexcept : sd_(std::exchange(other.sd_, -1)) {}
  Endpoint &operator=(Endpoint &&other) noexcept {
    if (this != &other) {
      (void)close();
      sd_ = std::exchange(other.sd_, -1);
    }
    return *this;
  }
  ~Endpoint() { (void)close(); }

  bool is_open() const noexcept { return sd_ >= 0; }
  int descriptor() const noexcept { return sd_; }
  // Hands the descriptor to the caller, who must close it.
  [[nodiscard]] int release() noexcept { return std::exchange(sd_, -1); }

  std::error_code close() noexcept {
    if (sd_ < 0)
      return {};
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
  // address, a remembered one for a broadcast or multicast group.
  std::error_code connect(Address to) noexcept {
    return error_from_result(
        veskConnect(sd_, to.ip().network_order(), to.port()));
  }

  // Sends bytes to the default destination.
  Result<std::size_t> send(std::span<const std::byte> bytes) noexcept {
    if (bytes.size() > INT_MAX)
      return std::make_error_code(std::errc::message_size);
    return detail::byte_count(
        veskSend(sd_, bytes.data(), static_cast<int>(bytes.size())));
  }

  // Sends the first `len` payload bytes to the default destination. The
  // packet's reference is given back whatever happens; pass a copy to keep
  // the packet.
  Result<std::size_t> send(Packet packet, std::size_t len) noexcept {
    if (!packet)
      return std::make_error_code(std::errc::invalid_argument);
    return detail::byte_count(
        veskSendPkt(sd_, packet.release(), detail::length_arg(len)));
  }

  // As send(packet, len), to an explicit destination.
  Result<std::size_t> send_to(Packet packet, std::size_t len,
                              Address to) noexcept {
    if (!packet)
      return std::make_error_code(std::errc::invalid_argument);
    return detail::byte_count(
        veskSendPktTo(sd_, packet.release(), detail::length_arg(len),
                      to.ip().network_order(), to.port()));
  }

  // As send_to(packet, len, to), from a buffer of the caller's: no packet,
  // no lock, and no length limit but the system's.
  Result<std::size_t> send_to(std::span<const std::byte> bytes,
                              Address to) noexcept {
    if (bytes.size() > INT_MAX)
      return std::make_error_code(std::errc::message_size);
    return detail::byte_count(veskSendTo(sd_, bytes.data(),
                                         static_cast<int>(bytes.size()),
                                         to.ip().network_order(), to.port()));
  }

  // Sends the first lens[i] payload bytes of each packet to the default
  // destination with one system call; the packets stay the caller's. The
  // count sent may be below packets.size().
  Result<std::size_t> send_batch(std::span<const Packet> packets,
                                 std::span<const std::size_t> lens) noexcept {
    if (packets.empty() || packets.size() > max_batch ||
        lens.size() != packets.size())
      return std::make_error_code(std::errc::invalid_argument);
    VeskPkt handles[max_batch];
    int lengths[max_batch];
    for (std::size_t i = 0; i < packets.size(); ++i) {
      handles[i] = packets[i].get();
      lengths[i] = detail::length_arg(lens[i]);
    }
    return detail::byte_count(
        veskSendBatch(sd_, handles, lengths, static_cast<int>(packets.size())));
  }

  // Waits up to `timeout`, then fills as many of `packets` as datagrams are
  // queued. Each packet must be held here alone (device_or_resource_busy
  // otherwise). 0 on time-out; the packets past the count are untouched.
  Result<std::size_t>
  receive_batch(std::span<Packet> packets,
                std::chrono::milliseconds timeout) noexcept {
    if (packets.empty() || packets.size() > max_batch)
      return std::make_error_code(std::errc::invalid_argument);
    VeskPkt handles[max_batch];
    for (std::size_t i = 0; i < packets.size(); ++i)
      handles[i] = packets[i].get();
    return detail::byte_count(
        veskRecvBatch(sd_, detail::clamp_to_int(timeout.count()), handles,
                      static_cast<int>(packets.size())));
  }

  // Waits up to `timeout` for one datagram. The error tells a time-out
  // (std::errc::timed_out) from a refusal (connection_refused after an ICMP
  // port unreachable), an interruption (interrupted) or a shortage
  // (not_enough_memory).
  Result<Received> receive(std::chrono::milliseconds timeout) noexcept {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    VeskPkt p =
        veskRecvFrom(sd_, detail::clamp_to_int(timeout.count()), &ip, &port);
    if (p == nullptr)
      return std::error_code(errno != 0 ? errno : EIO, std::system_category());
    return Received{Packet::adopt(p), Address(Ipv4::from_network(ip), port)};
  }

  std::error_code join(Ipv4 group) noexcept {
    return error_from_result(veskJoinMcast(sd_, group.network_order()));
  }
  std::error_code leave(Ipv4 group) noexcept {
    return error_from_result(veskLeaveMcast(sd_, group.network_order()));
  }
  // Interface through which this endpoint's multicast datagrams leave.
  std::error_code multicast_out(Ipv4 ifaddr) noexcept {
    return error_from_result(veskSetIfMcastOut(sd_, ifaddr.network_order()));
  }

private:
  explicit Endpoint(int sd) noexcept : sd_(sd) {}
  int sd_ = -1;
};

} // namespace vesk

#endif // C++20
#endif // VESK_HPP
