/*
 * Turns JSON values into scripted replies for the HTTP fake and its recorded bodies back into
 * JSON, while matching and ordering stay in http_.
 */
#include "testing/fake_control_server.hpp"

#include <nlohmann/json.hpp>

namespace cv::testing {

namespace {

Reply jsonReply(int status, const Json& body) {
  // The chained calls return Reply&, so without the move the reply would be copied into the return
  // value.
  return std::move(Reply(status).header("Content-Type", "application/json").body(jsonCompact(body) + "\n"));
}

}  // namespace

void FakeControlServer::replyJson(const std::string& method, const std::string& path, int status, const Json& body) {
  http_.on(method, path, jsonReply(status, body));
}

void FakeControlServer::replyJsonOnce(const std::string& method, const std::string& path, int status,
                                      const Json& body) {
  http_.once(method, path, jsonReply(status, body));
}

std::vector<Json> FakeControlServer::received(const std::string& method, const std::string& path) const {
  std::vector<Json> out;
  for (const auto& r : http_.requests(method, path)) {
    auto parsed = parseJson(r.body);
    // Each recorded request adds one entry, so entry i belongs to request i of the same method and
    // path.
    out.push_back(parsed ? std::move(*parsed) : Json(r.body));
  }
  return out;
}

}  // namespace cv::testing
