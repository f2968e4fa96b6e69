// Agent cards from outside, pointed back through the gateway: the result is a JSON object
// whose addresses are all the gateway's.
#include <nlohmann/json.hpp>

#include "a2a/card.hpp"
#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv;
  const std::string through = "https://127.0.0.1:36142/a2a/planner";
  auto card = a2a::cardThroughGateway(fuzz::asText(data, size), through);
  if (!card) return 0;
  auto doc = parseJson(*card);
  fuzz::require(doc.has_value() && doc->is_object(), "the card stays a JSON object");
  if (doc->contains("url")) fuzz::require((*doc)["url"] == through, "its url is the gateway's");
  if (auto list = doc->find("supportedInterfaces"); list != doc->end() && list->is_array())
    for (const auto& iface : *list) fuzz::require(iface["url"] == through, "every interface is the gateway's");
  return 0;
}
