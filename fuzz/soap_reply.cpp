// SOAP replies of a router: the error code and the external address.
#include "fuzz/fuzz_check.hpp"
#include "nat/upnp_soap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = cv::fuzz::asText(data, size);
  auto code = cv::nat::soapErrorCode(body);
  for (char c : code) cv::fuzz::require(c >= '0' && c <= '9', "an error code is digits");
  (void)cv::nat::soapExternalIp(body);
  return 0;
}
