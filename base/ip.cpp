/*
 * Turns address text into numbers and back, and checks the form of an endpoint without resolving
 * it. Cidr::parse cuts at the slash and hands the front to Ipv4::parse, but reports a failure with
 * the whole text. Each number must use up its entire part, so trailing characters are errors.
 */
#include "base/ip.hpp"

#include <charconv>

#include "base/text.hpp"

namespace cv {

Result<Ipv4> Ipv4::parse(std::string_view text) {
  uint32_t value = 0;
  auto parts = split(text, '.');
  if (parts.size() != 4) return fail("invalid IPv4 address \"" + std::string(text) + "\"");
  for (const auto& p : parts) {
    // Three digits at most keep n below 1000, so it cannot overflow; a leading zero is refused
    // because some parsers read it as octal.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0'))
      return fail("invalid IPv4 address \"" + std::string(text) + "\"");
    unsigned n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (ec != std::errc() || end != p.data() + p.size() || n > 255)
      return fail("invalid IPv4 address \"" + std::string(text) + "\"");
    value = (value << 8) | n;
  }
  return Ipv4{value};
}

std::string Ipv4::toString() const {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
         std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

Result<Cidr> Cidr::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail("invalid CIDR \"" + std::string(text) + "\"");
  auto ip = Ipv4::parse(text.substr(0, slash));
  if (!ip) return fail("invalid CIDR \"" + std::string(text) + "\"");
  auto bitsText = text.substr(slash + 1);
  // from_chars reads "-0" as 0, which the range check below would let through.
  if (bitsText.starts_with('-') || bitsText.starts_with('+')) return fail("invalid CIDR \"" + std::string(text) + "\"");
  int bits = -1;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (bitsText.empty() || ec != std::errc() || end != bitsText.data() + bitsText.size() || bits < 0 ||
      bits > 32)
    return fail("invalid CIDR \"" + std::string(text) + "\"");
  return Cidr{*ip, bits};
}

std::string Cidr::toString() const { return network().toString() + "/" + std::to_string(bits); }

Status checkHostPort(std::string_view endpoint) {
  auto bad = [&](std::string why) {
    return fail("invalid endpoint \"" + std::string(endpoint) + "\": " + why);
  };
  // The last colon splits "[2001:db8::1]:51820" after the bracket. Refusing a colon at 0 also
  // guarantees that host.front() has a character to read.
  auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad("want host:port");
  auto host = endpoint.substr(0, colon);
  auto port = endpoint.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return bad("bad bracketed host");
  } else if (host.find(':') != std::string_view::npos) {
    return bad("want host:port");
  }
  // The cast stops bytes from 0x80 up from counting as negative, and so as control characters,
  // where char is signed.
  for (char c : host)
    if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '=')
      return bad("bad character in host");
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535)
    return bad("bad port");
  return ok();
}

}  // namespace cv
