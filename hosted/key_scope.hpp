#pragma once
// What a scoped gateway key may reach. Each list is either absent (no restriction) or
// present, and a present list may be empty: the gateways read "present and empty"
// differently, so the two must stay apart from the key check to the handler.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace cv::hosted {

using ScopeList = std::optional<std::vector<std::string>>;

struct KeyScope {
  ScopeList allowRoutes;
  ScopeList allowProviders;
  ScopeList allowTools;
  ScopeList allowAgents;

  bool operator==(const KeyScope&) const = default;
};

// The AI gateway's reading: an absent or empty list allows everything.
inline bool allowsEmptyMeansAll(const ScopeList& list, const std::string& name) {
  return !list || list->empty() || std::find(list->begin(), list->end(), name) != list->end();
}

// The MCP and A2A gateways' reading: an absent list allows everything, a present one only
// what it names, so a present empty list allows nothing.
inline bool allowsEmptyMeansNone(const ScopeList& list, const std::string& name) {
  return !list || std::find(list->begin(), list->end(), name) != list->end();
}

}  // namespace cv::hosted
