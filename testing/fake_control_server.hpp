#pragma once
// A stand-in for the control server: JSON replies scripted per method and path, and the
// JSON bodies it received, for tests of the code that talks to it.
//
//   FakeControlServer control;
//   control.replyJson("GET", "/auth/verify-token", 200, {{"user_id", "u1"}});
//   ... code under test uses control.url() ...
//   ASSERT_TRUE(control.waitFor("PATCH", "/api/devices/d1/ai-status", 1));
//   auto bodies = control.received("PATCH", "/api/devices/d1/ai-status");
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/fake_http_server.hpp"

namespace cv::testing {

class FakeControlServer {
 public:
  FakeControlServer() = default;
  explicit FakeControlServer(FakeHttpServer::Options opts) : http_(std::move(opts)) {}

  std::string url() const { return http_.url(); }
  FakeHttpServer& http() { return http_; }

  // Every `method path` request gets this JSON reply until replaced.
  void replyJson(const std::string& method, const std::string& path, int status, const Json& body);
  // A reply used once, before the standing one.
  void replyJsonOnce(const std::string& method, const std::string& path, int status, const Json& body);

  // The bodies received on `method path`, parsed; a body that is not JSON is kept as a
  // JSON string of its text.
  std::vector<Json> received(const std::string& method, const std::string& path) const;
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const {
    return http_.requests(method, path);
  }
  // Bounded wait for `n` requests on `method path`.
  bool waitFor(const std::string& method, const std::string& path, size_t n,
               Duration timeout = std::chrono::seconds(10)) const {
    return http_.waitForRequests(method, path, n, timeout);
  }

 private:
  FakeHttpServer http_;
};

}  // namespace cv::testing
