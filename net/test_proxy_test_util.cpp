#include "net/test_proxy_test_util.hpp"

#include <thread>

#include "base/integer_text.hpp"
#include "base/text.hpp"
#include "net/dial.hpp"

namespace cv::net::testpeer {
namespace {

std::string headerValue(const std::string& head, std::string_view name) {
  for (const auto& line : split(head, '\n')) {
    auto colon = line.find(':');
    if (colon != std::string::npos && equalFold(line.substr(0, colon), name))
      return std::string(trimSpace(std::string_view(line).substr(colon + 1)));
  }
  return "";
}

}  // namespace

TestProxy::TestProxy(std::string requiredAuthorization)
    : requiredAuthorization_(std::move(requiredAuthorization)),
      server_([this](PeerConn& c) { serve(c); }) {}

std::string TestProxy::url(const std::string& userInfo) const {
  return "http://" + (userInfo.empty() ? "" : userInfo + "@") + "127.0.0.1:" + std::to_string(server_.port());
}

std::vector<std::string> TestProxy::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void TestProxy::serve(PeerConn& client) {
  for (;;) {
    std::string head = client.readHead();
    if (head.empty()) return;
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    auto requestLine = split(head.substr(0, head.find("\r\n")), ' ');
    if (requestLine.size() != 3) return;
    if (!requiredAuthorization_.empty() && headerValue(head, "Proxy-Authorization") != requiredAuthorization_) {
      client.write("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                   "Content-Length: 0\r\n\r\n");
      continue;
    }
    if (requestLine[0] == "CONNECT") {
      tunnel(client, requestLine[1]);
      return;
    }
    std::string body = "proxied " + requestLine[1];
    if (!client.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
      return;
  }
}

void TestProxy::tunnel(PeerConn& client, const std::string& target) {
  // Only loopback targets: the proxy never reaches beyond this machine.
  auto colon = target.rfind(':');
  auto port = colon == std::string::npos ? std::nullopt : parseInt64(std::string_view(target).substr(colon + 1));
  if (target.substr(0, colon) != "127.0.0.1" || !port) {
    client.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  Context ctx;
  auto upstream = dial(ctx, "127.0.0.1", static_cast<int>(*port), DialOptions{});
  if (!upstream) {
    client.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (!client.write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
  Conn& up = **upstream;
  std::thread toClient([&] {
    char buf[16 * 1024];
    for (;;) {
      auto n = up.read(buf, sizeof buf);
      if (!n || *n == 0 || !client.write(std::string_view(buf, *n))) break;
    }
    client.cut();
  });
  for (;;) {
    std::string piece = client.readSome();
    if (piece.empty() || !up.write(piece)) break;
  }
  up.close();
  toClient.join();
}

}  // namespace cv::net::testpeer
