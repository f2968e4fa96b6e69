/*
 * Builds JSON records for node servers and cloud providers and registers them as canned 200
 * replies on a fake control server. A test passes such records to servers(), keys() or routes(),
 * then gives settings() or source() to the code under test. Both carry the fake's URL, the same
 * token and device id, and one shared manual clock.
 */
#pragma once
// A fake control server scripted with good routing material, and the settings that point
// a router or a store at it.
#include <nlohmann/json.hpp>

#include "base/manual_clock.hpp"
#include "gateway/route_router.hpp"
#include "testing/fake_control_server.hpp"

namespace cv::gateway::test {

inline constexpr const char* kServersPath = "/api/ai-servers";
inline constexpr const char* kKeysPath = "/api/ai-keys/material";
inline constexpr const char* kRoutesPath = "/api/ai-routes/material";

inline Json serverJson(const std::string& id, const std::string& name, const std::string& meshUrl,
                       const std::string& fingerprint, const std::vector<std::string>& models) {
  Json list = Json::array();
  for (const auto& m : models) list.push_back({{"name", m}, {"size", 1}});
  return {{"device_id", id}, {"device_name", name}, {"backend", "ollama"}, {"mesh_url", meshUrl},
          {"cert_sha256", fingerprint}, {"models", list}};
}

inline Json cloudJson(const std::string& baseUrl, const std::string& authStyle = "", const std::string& pathStyle = "",
                      const std::string& apiVersion = "") {
  return {{"key", "k-" + baseUrl}, {"base_url", baseUrl}, {"auth_style", authStyle}, {"path_style", pathStyle},
          {"api_version", apiVersion}};
}

// The settings and sources point at this fixture's own clock, so the fixture must outlive their
// use.
struct ControlFixture {
  testing::FakeControlServer control;
  ManualClock clock;

  RouterSettings settings() {
    RouterSettings s;
    s.userId = "u1";
    s.deviceId = "dev-self";
    s.baseUrl = control.url();
    s.token = "device-token";
    s.clock = &clock;
    return s;
  }
  ControlSource source() {
    ControlSource s;
    s.baseUrl = control.url();
    s.token = "device-token";
    s.deviceId = "dev-self";
    s.clock = &clock;
    return s;
  }
  void servers(const Json& list) { control.replyJson("GET", kServersPath, 200, {{"servers", list}}); }
  void keys(const Json& providers) { control.replyJson("GET", kKeysPath, 200, {{"providers", providers}}); }
  // Unlike servers() and keys(), this sends the material as the whole reply body, with no wrapping
  // key.
  void routes(const Json& material) { control.replyJson("GET", kRoutesPath, 200, material); }
};

}  // namespace cv::gateway::test
