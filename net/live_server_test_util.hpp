#pragma once
// A server on 127.0.0.1:0 serving on its own thread for one test.
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "net/server.hpp"

namespace cv::net::testserver {

class LiveServer {
 public:
  explicit LiveServer(Handler h, ServerOptions opts = {}) {
    // With CV_TEST_FORWARDING_SERVER set, every server reads request heads on its event
    // loop, as a forwarding server does, and hands each to the handler: the server tests run
    // that way too.
    if (!opts.forward && std::getenv("CV_TEST_FORWARDING_SERVER"))
      opts.forward = [](const Request&) -> std::optional<ForwardPlan> { return std::nullopt; };
    auto s = Server::listen("127.0.0.1", 0, std::move(opts), std::move(h));
    if (!s) throw std::runtime_error(s.error().message());
    server = std::move(*s);
    serving = std::thread([this] { served = server->serve(); });
  }
  ~LiveServer() {
    server->close();
    if (serving.joinable()) serving.join();
  }
  int port() const { return server->port(); }

  std::unique_ptr<Server> server;
  std::thread serving;
  Status served;
};

}  // namespace cv::net::testserver
