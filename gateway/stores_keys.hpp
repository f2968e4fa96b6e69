#pragma once
// The cloud providers the user holds keys for, refreshed from the control server.
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "gateway/stores_json.hpp"
#include "gateway/stores_refresh.hpp"

namespace cv::gateway {

class KeyStore {
 public:
  explicit KeyStore(ControlSource source);

  // GET /api/ai-keys/material?device_id=<id>; keeps only providers with a key and a base
  // URL. On any failure the old map stays; a 404 is not logged, other failures are.
  void refresh(const Context& ctx);

  std::vector<std::string> providers() const;  // sorted
  std::optional<CloudConfig> get(const std::string& provider) const;

 private:
  ControlSource source_;
  mutable std::shared_mutex mu_;  // guards prov_
  std::map<std::string, CloudConfig> prov_;
};

}  // namespace cv::gateway
