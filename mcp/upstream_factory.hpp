#pragma once
// The store's default way to connect a session to a server: a program for "stdio", an
// HTTP upstream for anything else.
#include <memory>

#include "mcp/http_upstream.hpp"
#include "mcp/server_store.hpp"
#include "mcp/stdio_upstream.hpp"

namespace cv::mcp {

struct UpstreamParts {
  std::shared_ptr<net::Client> http;  // shared by every HTTP upstream
  HttpUpstreamOptions httpOptions;
  platform::ProcessRunner* runner = nullptr;
  StdioUpstreamOptions stdioOptions;
};

// A spec whose auth header fails checkAuthHeader is refused before anything is sent.
UpstreamFactory defaultUpstreamFactory(UpstreamParts parts);

}  // namespace cv::mcp
