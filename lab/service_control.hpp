#pragma once
// The lab's client of a service's control socket (end-to-end tests, benchmarks): one
// request line, one reply line. Transport faults come back as {"transport_error": ...} so
// a caller can print them.
#include <string>

#include "base/json.hpp"
#include "platform/local_channel.hpp"

namespace cv::lab {

inline Json controlCommand(const std::string& socketPath, const Json& request, Duration timeout) {
  Context ctx = Context::background().withTimeout(timeout);
  auto conn = platform::dialLocal(ctx, socketPath);
  if (!conn) return Json{{"transport_error", conn.error().message()}};
  if (auto st = (*conn)->writeAll(jsonCompact(request) + "\n"); !st) return Json{{"transport_error", st.error().message()}};
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos) {
    auto n = (*conn)->read(buf, sizeof buf);
    if (!n || *n == 0) return Json{{"transport_error", "connection ended before a reply"}};
    line.append(buf, *n);
  }
  auto reply = parseJson(line.substr(0, line.find('\n')));
  return reply ? *reply : Json{{"transport_error", "reply is not JSON: " + line}};
}

}  // namespace cv::lab
