#pragma once
// IPv4 addresses and CIDR prefixes, parsed strictly (four decimal parts, no leading zeros
// beyond "0", no spaces), so that a value from outside is either a clean address or an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cv {

struct Ipv4 {
  uint32_t value = 0;  // host order
  static Result<Ipv4> parse(std::string_view text);
  std::string toString() const;
  bool operator==(const Ipv4&) const = default;
};

struct Cidr {
  Ipv4 address;  // as written
  int bits = 0;
  static Result<Cidr> parse(std::string_view text);  // "a.b.c.d/n"
  uint32_t mask() const { return bits == 0 ? 0 : ~uint32_t(0) << (32 - bits); }
  Ipv4 network() const { return Ipv4{address.value & mask()}; }
  bool contains(Ipv4 ip) const { return (ip.value & mask()) == network().value; }
  std::string toString() const;  // the network form "a.b.c.0/n"
};

// "host:port" with a non-empty host free of white space and control characters and a
// port in 1..65535. Brackets around an IPv6 host are accepted.
Status checkHostPort(std::string_view endpoint);

}  // namespace cv
