#pragma once
// Absolute URLs as the client and the configuration use them.
#include <map>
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
  // This URL with `apiPath` appended to its path (one "/" between them) and its query kept
  // after the whole path: "https://h/base?token=t" + "/api/x" is "https://h/base/api/x?token=t".
  // `apiPath` is taken as already encoded (see encodePathSegment).
  Url withPath(std::string_view apiPath) const;
  // For logs and error texts: the password and every query value replaced with "xxxxx".
  std::string redacted() const;
};

// Parses `base` and appends `apiPath` as Url::withPath does; the error names the base redacted.
Result<std::string> joinUrl(std::string_view base, std::string_view apiPath);

// joinUrl for a request the client sends: a base that does not parse comes back as it is,
// so that the call fails with its parse error.
std::string joinUrlOrBase(std::string_view base, std::string_view apiPath);

// One path segment with every byte outside the unreserved marks percent-encoded, so that a
// value such as a device name cannot add segments, a query or a fragment.
std::string encodePathSegment(std::string_view segment);

// A query string ("a=1&b=x%2Fy") of these pairs in the map's (sorted) key order, each key
// and value percent-encoded outside the unreserved marks; "" for no pairs.
std::string encodeQuery(const std::map<std::string, std::string>& pairs);

// `text` for logs, whether or not it parses: a password and every query value replaced
// with "xxxxx", a fragment dropped.
std::string redactUrlText(std::string_view text);

}  // namespace cv::net
