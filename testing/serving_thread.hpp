#pragma once
// A server serving on a thread of its own for as long as the test holds this; the end of
// the scope closes the server and joins the thread.
#include <memory>
#include <thread>

#include "net/server.hpp"

namespace cv::testing {

class ServingThread {
 public:
  explicit ServingThread(std::unique_ptr<net::Server> s)
      : server(std::move(s)), thread([this] { (void)server->serve(); }) {}
  ~ServingThread() {
    server->close();
    thread.join();
  }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  int port() const { return server->port(); }

  std::unique_ptr<net::Server> server;
  std::thread thread;
};

}  // namespace cv::testing
