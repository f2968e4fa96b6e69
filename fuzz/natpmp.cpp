// NAT-PMP replies to both requests.
#include "fuzz/fuzz_check.hpp"
#include "nat/natpmp_message.hpp"

// Gives the same bytes to the readers of both reply kinds, so each also meets replies meant for
// the other. Apart from the port, the calls only have to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view reply = cv::fuzz::asText(data, size);
  (void)cv::nat::natpmpReplyAnswers(reply, cv::nat::natpmpExternalAddressRequest(), cv::nat::kNatPmpExternalReplyBytes);
  (void)cv::nat::natpmpReplyAnswers(reply, cv::nat::natpmpMapRequest(1, 1, 1), cv::nat::kNatPmpMapReplyBytes);
  (void)cv::nat::parseNatPmpExternalAddress(reply);
  auto port = cv::nat::parseNatPmpMapReply(reply);
  if (port) cv::fuzz::require(*port >= 0 && *port <= 65535, "a port fits 16 bits");
  return 0;
}
