#pragma once
// A small HTTP proxy for client tests, on loopback. CONNECT opens a tunnel to a loopback
// port; a request in absolute form is answered by the proxy itself with "proxied <target>".
// When credentials are required, a request without exactly them gets 407. Every request
// head is kept, so tests see what the client sent to the proxy.
#include <mutex>
#include <string>
#include <vector>

#include "net/script_server_test_util.hpp"

namespace cv::net::testpeer {

class TestProxy {
 public:
  // `requiredAuthorization`: the Proxy-Authorization value to demand, or "" for none.
  explicit TestProxy(std::string requiredAuthorization = "");

  // "http://[userInfo@]127.0.0.1:port"
  std::string url(const std::string& userInfo = "") const;
  std::vector<std::string> heads() const;
  int connections() const { return server_.connections(); }

 private:
  void serve(PeerConn& client);
  void tunnel(PeerConn& client, const std::string& target);

  std::string requiredAuthorization_;
  mutable std::mutex mu_;  // guards heads_
  std::vector<std::string> heads_;
  ScriptServer server_;  // last: its connection threads use the members above
};

}  // namespace cv::net::testpeer
