// JSON-RPC bodies from clients and agents of the A2A gateway: the envelope, the screening
// of a message inside it, and the answers made from it. The first byte chooses the
// guardrails (bit 0: redact rather than block, bit 1: PII redaction); blocked patterns are
// fixed.
#include <nlohmann/json.hpp>

#include "a2a/rpc.hpp"
#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "guardrails/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv;
  std::string_view input = fuzz::asText(data, size);
  if (input.empty()) return 0;
  guardrails::Guardrails g;
  g.blockedPatterns = {"secret", "/pass(word)?/"};
  g.blockedAction = (input[0] & 1) ? "redact" : "block";
  g.piiRedact = (input[0] & 2) != 0;
  input.remove_prefix(1);

  auto msg = a2a::RpcMessage::parse(input);
  if (!msg) return 0;
  std::string id = msg->idJson();
  fuzz::require(parseJson(a2a::rpcErrorBody(id, a2a::kParseError, "parse error")).has_value(),
                "an error answer is JSON");
  for (auto* message : msg->paramsMessages()) (void)guardrails::screenPayload(g, *message);
  for (auto* result : msg->results()) (void)guardrails::screenPayload(g, *result);
  msg->setIdJson(id);
  auto again = a2a::RpcMessage::parse(msg->encode());
  fuzz::require(again.has_value(), "an encoded message parses again");
  fuzz::require(again->idJson() == id, "the id survives encoding");
  return 0;
}
