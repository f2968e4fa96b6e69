#pragma once
// What the interop scripts under testing/interop print: one JSON line per step,
// {"kind": step, ...} or {"kind": "error", "op": step, ...}, read back by step.
#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "base/text.hpp"

namespace cv::testing {

inline std::map<std::string, nlohmann::json> resultsByOp(const std::string& output) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& line : split(output, '\n')) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("kind")) continue;
    out[j["kind"] == "error" ? j.value("op", "") : j["kind"].get<std::string>()] = j;
  }
  return out;
}

}  // namespace cv::testing
