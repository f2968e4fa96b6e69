/*
 * Merges one list member out of several JSON results, skipping the ones it cannot use.
 */
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mcp/list_result.hpp"

namespace cv::mcp {

std::string joinListMembers(const std::vector<std::string>& results, const std::string& member) {
  // Starting from an array rather than null means that no usable result still gives an empty list,
  // as in {"tools":[]}.
  Json joined = Json::array();
  for (const auto& raw : results) {
    if (raw.empty()) continue;
    auto parsed = parseJson(raw);
    if (!parsed || !parsed->is_object()) continue;
    auto it = parsed->find(member);
    if (it == parsed->end() || !it->is_array()) continue;
    for (auto& item : *it) joined.push_back(std::move(item));
  }
  Json out = Json::object();
  out[member] = std::move(joined);
  return jsonCompact(out);
}

}  // namespace cv::mcp
