/*
 * Builds the status body; OrderedJson keeps the keys as listed here, and empty or zero fields are
 * sent too.
 */
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "webui/status_report.hpp"

namespace cv::webui {

std::string webUIStatusJson(const WebUIStatus& status) {
  return jsonCompact(OrderedJson{{"state", status.state},
                                 {"port", status.port},
                                 {"onboarding", status.onboarding},
                                 {"last_error", status.lastError}});
}

}  // namespace cv::webui
