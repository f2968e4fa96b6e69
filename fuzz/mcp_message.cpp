// A JSON-RPC message as the MCP gateway reads it from a client or an upstream: whatever it
// accepts, it writes back as a message that reads the same.
#include "fuzz/fuzz_check.hpp"
#include "mcp/jsonrpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = cv::mcp::parseMessage(cv::fuzz::asText(data, size));
  if (!msg) return 0;
  auto again = cv::mcp::parseMessage(cv::mcp::encodeMessage(*msg));
  cv::fuzz::require(again.has_value(), "an encoded message parses");
  cv::fuzz::require(again->id == msg->id && again->method == msg->method && again->params == msg->params &&
                        again->result == msg->result && again->error.has_value() == msg->error.has_value(),
                    "a message survives a round trip");
  return 0;
}
