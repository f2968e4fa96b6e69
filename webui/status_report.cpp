/*
 * Sends the front end's state to its device record through the shared status patch code, making an
 * HTTP client if none is given.
 */
#include "webui/status_report.hpp"

#include "hosted/status_reporter.hpp"

namespace cv::webui {

Status reportWebUIStatus(const Context& ctx, const std::string& baseUrl, const std::string& deviceId,
                         const std::string& token, const WebUIStatus& status, std::shared_ptr<net::Client> client) {
  // A client passed in keeps its own timeout.
  if (!client) {
    net::ClientOptions co;
    co.timeout = kWebUIStatusTimeout;
    client = std::make_shared<net::Client>(co);
  }
  hosted::StatusPatch patch({baseUrl, deviceId, token, std::move(client)}, {"webui-status", "webui-status HTTP", nullptr});
  return patch.send(ctx, webUIStatusJson(status));
}

}  // namespace cv::webui
