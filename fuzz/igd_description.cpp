// UPnP device descriptions: whatever the document says, the control URL stays on the
// location's host and port and the service type is a plain URN.
#include "fuzz/fuzz_check.hpp"
#include "nat/igd_description.hpp"
#include "nat/upnp_trust.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = cv::nat::parseIgdDescription(cv::fuzz::asText(data, size), "http://192.168.1.1:5000/rootDesc.xml");
  if (!got) return 0;
  cv::fuzz::require(got->controlUrl.starts_with("http://192.168.1.1:5000/"), "control URL on the router");
  cv::fuzz::require(cv::nat::isPlainWanServiceType(got->serviceType), "plain service type");
  return 0;
}
