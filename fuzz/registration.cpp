// The control server's registration reply, the largest JSON reader of the service: every
// block it reads, and the access policy it keeps as text.
#include "fuzz/fuzz_check.hpp"
#include "service/mesh/mesh_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv::mesh;
  std::string_view body = cv::fuzz::asText(data, size);
  if (auto reg = parseRegistration(body)) {
    cv::fuzz::require(!reg->meshIp.empty(), "a registration has a mesh IP");
    for (const auto& peer : reg->peers) {
      if (peer.endpoint)
        cv::fuzz::require(peer.endpoint->text().find_first_of(" \t\r\n=") == std::string::npos,
                          "an endpoint is one configuration value");
      for (const auto& subnet : peer.advertisedSubnets)
        cv::fuzz::require(subnet.bits > 0 && subnet.address == subnet.network(), "a subnet is a network, never /0");
    }
  }
  (void)parseDisabledReply(body);
  return 0;
}
