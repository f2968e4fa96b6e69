#pragma once
// The user's online AI node servers, refreshed from the control server, and one pinned
// client per certificate fingerprint, made once and kept for the gateway's life.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/stores_json.hpp"
#include "gateway/stores_refresh.hpp"

namespace cv::gateway {

class TargetCache {
 public:
  explicit TargetCache(ControlSource source);

  // GET /api/ai-servers; on any failure the old list stays and the failure is logged.
  void refresh(const Context& ctx);

  std::vector<AIServerTarget> snapshot() const;
  size_t count() const;
  // The first server, in the control server's order, with a model of exactly this name.
  std::optional<AIServerTarget> serverFor(std::string_view model) const;
  // The first model of the first server that has any; "" when none has.
  std::string defaultModel() const;
  // The client pinned to this fingerprint (any letter case), made on first use.
  std::shared_ptr<net::Client> clientFor(const std::string& fingerprint);

 private:
  ControlSource source_;
  mutable std::shared_mutex mu_;  // guards servers_ and clients_
  std::vector<AIServerTarget> servers_;
  std::map<std::string, std::shared_ptr<net::Client>> clients_;
};

}  // namespace cv::gateway
