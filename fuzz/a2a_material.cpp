// The control server's agent list for the A2A gateway: whatever it holds, a kept spec has a
// name and credentials that go into a request as they are.
#include <nlohmann/json.hpp>

#include "a2a/agent_spec.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv;
  auto material = a2a::parseAgentMaterial(fuzz::asText(data, size));
  if (!material) return 0;
  for (const auto& spec : material->agents) {
    fuzz::require(!spec.name.empty(), "a kept spec has a name");
    fuzz::require(spec.authValue.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                  "a kept auth value has no line break or NUL");
  }
  return 0;
}
