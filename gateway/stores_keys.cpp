/*
 * Keeps the usable cloud providers in memory and swaps in a new map at each good refresh. A
 * refresh fetches, parses and filters without the lock, then takes it just to replace the map, so
 * readers do not wait for the network. Readers share the lock and get copies, which stay valid
 * after the next refresh.
 */
#include "gateway/stores_keys.hpp"

#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/http.hpp"

namespace cv::gateway {

KeyStore::KeyStore(ControlSource source) : source_(withClient(std::move(source))) {}

void KeyStore::refresh(const Context& ctx) {
  // The device id is encoded here because the fetch expects a path that is ready to send.
  auto body = fetchRefreshBody(ctx, source_, "/api/ai-keys/material?device_id=" + net::urlEncodeQueryValue(source_.deviceId),
                               "key refresh", On404::Silent);
  if (!body) return;
  auto material = parseKeyMaterial(*body);
  if (!material) {
    CV_LOG("[gateway] key refresh decode: {}", material.error());
    return;
  }
  std::map<std::string, CloudConfig> usable;
  // Moves the config out of the parsed map, which is not read again.
  for (auto& [name, cfg] : *material)
    if (!cfg.key.empty() && !cfg.baseUrl.empty()) usable.emplace(name, std::move(cfg));
  // Collected before usable is moved into the store, so the log line below needs no lock.
  std::vector<std::string> names;
  for (const auto& [name, cfg] : usable) names.push_back(name);
  size_t before;
  {
    std::unique_lock lock(mu_);
    before = prov_.size();
    prov_ = std::move(usable);
  }
  // Compares counts alone: a new key for a known provider takes effect without a log line.
  if (before != names.size()) CV_LOG("[gateway] cloud providers loaded: {}", goList(names));
}

std::vector<std::string> KeyStore::providers() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, cfg] : prov_) names.push_back(name);
  return names;
}

std::optional<CloudConfig> KeyStore::get(const std::string& provider) const {
  std::shared_lock lock(mu_);
  auto it = prov_.find(provider);
  if (it == prov_.end()) return std::nullopt;
  return it->second;
}

}  // namespace cv::gateway
