// SSDP answers: the LOCATION header, then the trust check against a fixed responder.
#include "fuzz/fuzz_check.hpp"
#include "nat/ssdp.hpp"
#include "nat/upnp_trust.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto location = cv::nat::ssdpLocation(cv::fuzz::asText(data, size));
  if (!location) return 0;
  cv::fuzz::require(!location->empty(), "a location is never empty");
  auto trusted = cv::nat::trustedLocation(*location, "192.168.1.1");
  if (trusted) cv::fuzz::require(trusted->host == "192.168.1.1" && trusted->scheme == "http", "trusted means ours");
  return 0;
}
