// IPv4 addresses, CIDR prefixes and host:port endpoints.
#include "base/ip.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv;
  std::string_view text = fuzz::asText(data, size);
  if (auto ip = Ipv4::parse(text)) {
    auto again = Ipv4::parse(ip->toString());
    fuzz::require(again && *again == *ip, "an address prints and parses to itself");
  }
  if (auto cidr = Cidr::parse(text)) {
    fuzz::require(cidr->bits >= 0 && cidr->bits <= 32, "a prefix has 0..32 bits");
    auto again = Cidr::parse(cidr->toString());
    fuzz::require(again && again->network() == cidr->network() && again->bits == cidr->bits,
                  "a prefix prints and parses to itself");
  }
  (void)checkHostPort(text);
  return 0;
}
