// The control server's list of MCP servers and guardrails.
#include "fuzz/fuzz_check.hpp"
#include "mcp/server_spec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto material = cv::mcp::parseMaterial(cv::fuzz::asText(data, size));
  if (!material) return 0;
  for (const auto& s : material->servers) {
    cv::fuzz::require(!s.name.empty(), "specs without a name are dropped");
    // Only accepted headers are held to this. The name may hold no colon or space either, while
    // the value may, as in "Bearer x".
    if (cv::mcp::checkAuthHeader(s))
      cv::fuzz::require(s.authValue.find_first_of("\r\n") == std::string::npos &&
                            s.authHeader.find_first_of("\r\n: ") == std::string::npos,
                        "an accepted header cannot add a line");
  }
  return 0;
}
