#pragma once
// Absolute URLs as the client and the configuration use them.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cv::net {

struct Url {
  std::string scheme;    // lower case: "http", "https", "ws", "wss"
  std::string host;      // without brackets for IPv6
  int port = 0;          // explicit port, or the scheme's default
  bool explicitPort = false;
  std::string path;      // raw (still percent-encoded), "" when absent
  std::string rawQuery;  // without '?'
  std::string userInfo;  // as written

  // Accepts absolute http/https/ws/wss URLs; other text is an error naming the input.
  static Result<Url> parse(std::string_view text);
  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // "host:port" for dialling (brackets around IPv6 hosts).
  std::string hostPort() const;
  // The Host header: host, with ":port" only when it was written.
  std::string hostHeader() const;
  // Path and query as on a request line ("/" when the path is empty).
  std::string requestTarget() const;
  std::string toString() const;
};

}  // namespace cv::net
