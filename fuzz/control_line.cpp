// The control channel: request lines as the service splits them, each parsed and answered.
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "service/control_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv;
  for (std::string_view line : split(fuzz::asText(data, size), '\n')) {
    if (line.size() > service::kMaxRequestLine) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto msg = service::parseClientMsg(line);
    if (!msg) continue;
    std::string reply = service::encodeServerMsg(
        {.ok = true, .meshIp = msg->publicIp, .error = msg->cmd + msg->token, .meshStatusReason = msg->controlUrl});
    auto parsed = parseJson(reply);
    fuzz::require(parsed && parsed->is_object(), "a reply is one JSON object");
    fuzz::require(reply.find('\n') == std::string::npos, "a reply holds no line end");
  }
  return 0;
}
