/*
 * Derives a proxy's upstream request fields from the client's: connection-bound ones, Host and
 * Content-Length are dropped, and the peer's address is added to X-Forwarded-For.
 */
#include "base/text.hpp"
#include "net/server.hpp"

namespace cv::net {

namespace {

// The address part of "ip:port" or "[v6]:port".
std::string remoteIP(const std::string& addr) {
  // The last colon ends the address: "[::1]:80" gives "[::1]", then "::1".
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  if (startsWith(host, "[") && endsWith(host, "]")) host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

Headers proxiedRequestFields(const Request& req) {
  Headers out = req.headers;
  removeHopByHop(out);
  out.remove("Host");
  out.remove("Content-Length");
  std::string forwarded = req.headers.get("X-Forwarded-For");
  std::string ip = remoteIP(req.remoteAddr);
  // The peer goes last: "a" becomes "a, b".
  if (!ip.empty()) out.set("X-Forwarded-For", forwarded.empty() ? ip : forwarded + ", " + ip);
  return out;
}

}  // namespace cv::net
