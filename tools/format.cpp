// SPDX-License-Identifier: MIT
#include "format.h"

#include <cstdio>

namespace vesk::cli {

namespace {

// Builds the text shown for datagrams and numbers, keeping no state between calls. formatDatagram
// starts with formatArrival for the sender, optional destination and length, then adds the payload
// from formatPayload, which goes byte by byte through the hex or the escaping helper. The number
// formatters stand apart from that path.
void appendHexByte(std::string &out, unsigned char byte) {
  static constexpr char digits[] = "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

void appendEscaped(std::string &out, unsigned char byte) {
  switch (byte) {
  case '\n':
    out += "\\n";
    return;
  case '\r':
    out += "\\r";
    return;
  case '\t':
    out += "\\t";
    return;
  case '\\':
    out += "\\\\";
    return;
  default:
    break;
  }
  // Bytes from 0x80 up are escaped singly, so the UTF-8 pair C3 A9 shows as \xc3\xa9. A real
  // backslash was doubled above, so payload text cannot pass for an escape.
  if (byte >= 0x20 && byte < 0x7F) {
    out += static_cast<char>(byte);
    return;
  }
  out += "\\x";
  appendHexByte(out, byte);
}

} // namespace

std::string formatPayload(const unsigned char *bytes, std::size_t len,
                          PayloadStyle style) {
  std::string out;
  // Hex uses 3 * len - 1 characters. For text, len is only the minimum, since an escape takes two
  // or four.
  out.reserve(style == PayloadStyle::Hex ? len * 3 : len);
  for (std::size_t i = 0; i < len; ++i) {
    if (style == PayloadStyle::Hex) {
      if (i != 0)
        out += ' ';
      appendHexByte(out, bytes[i]);
    } else {
      appendEscaped(out, bytes[i]);
    }
  }
  return out;
}

std::string formatArrival(const Received &d, std::uint16_t localPort,
                          ShowDestination show) {
  std::string line = d.sender.to_string();
  if (auto to = d.packet.reply_address(); to && show == ShowDestination::Yes)
    line += " -> " + Address(*to, localPort).to_string();
  // A length the packet cannot give is printed as 0 bytes.
  line +=
      "  " + std::to_string(d.packet.datagram_length().value_or(0)) + " bytes";
  if (d.packet.truncated())
    line += " (truncated to " + std::to_string(payload_capacity) + ")";
  return line;
}

std::string formatDatagram(const Received &d, std::uint16_t localPort,
                           ShowDestination show, PayloadStyle style) {
  auto bytes = d.packet.contents();
  return formatArrival(d, localPort, show) + "  " +
         formatPayload(reinterpret_cast<const unsigned char *>(bytes.data()),
                       bytes.size(), style);
}

std::string counted(long long n, std::string_view singular,
                    std::string_view plural) {
  return std::to_string(n) + " " + std::string(n == 1 ? singular : plural);
}

std::string groupedThousands(long long n) {
  // -(n + 1) + 1 so that the most negative value's magnitude fits.
  unsigned long long magnitude =
      n < 0 ? static_cast<unsigned long long>(-(n + 1)) + 1
            : static_cast<unsigned long long>(n);
  std::string digits = std::to_string(magnitude);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567 gets them at i = 1 (6
    // left) and i = 4 (3 left). Testing i != 0 keeps 123456 from starting with one.
    if (i != 0 && (digits.size() - i) % 3 == 0)
      out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string formatMs(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", ms);
  return buf;
}

} // namespace vesk::cli
