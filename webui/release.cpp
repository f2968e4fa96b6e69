/*
 * Asks the control server which uv build fits an OS and architecture, and turns a transport error,
 * an unexpected status, an unreadable record or a missing field into an error. The version check
 * stands apart: the fetch does not apply it to webuiVersion.
 */
#include "webui/release.hpp"

#include <fmt/core.h>

#include "net/client.hpp"
#include "net/http.hpp"

namespace cv::webui {

Result<UvRelease> fetchUvRelease(const Context& ctx, const std::string& baseUrl, const std::string& token,
                                 const ai::RuntimePlatform& platform, Duration timeout) {
  net::ClientOptions co;
  co.timeout = timeout;
  net::Client client(co);
  net::ClientRequest req;
  req.url = fmt::format("{}/api/webui-runtime?os={}&arch={}", baseUrl, net::urlEncodeQueryValue(platform.os),
                        net::urlEncodeQueryValue(platform.arch));
  req.headers.set("Authorization", "Bearer " + token);
  auto res = client.fetch(ctx, req, 64 * 1024);
  if (!res) return fail(res.error());
  if (res->status == 404) return fail(fmt::format("no uv build published for {}/{}", platform.os, platform.arch));
  if (res->status != 200) return fail(fmt::format("webui-runtime HTTP {}", res->status));
  auto release = parseUvRelease(res->body);
  if (!release) return release;
  // Only these two fields are required here; version, binPath and webuiVersion may still come back
  // empty.
  if (release->url.empty() || release->sha256.empty()) return fail("incomplete uv release (missing url/sha256)");
  return release;
}

bool plainPackageVersion(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  // So "0.6.5" passes while "v0.6.5" and "-1" fail. Explicit ranges keep the test independent of
  // the locale and refuse non-ASCII bytes.
  if (version[0] < '0' || version[0] > '9') return false;
  for (char c : version) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '.' && c != '+' && c != '!' && c != '-') return false;
  }
  return true;
}

}  // namespace cv::webui
