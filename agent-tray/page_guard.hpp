#pragma once
// What keeps other web sites away from the tray's loopback pages: the Host must name this
// server (no DNS rebinding), an Origin must be this server's, and every change is a POST
// that carries this run's secret (a header, or a form field for the sign-in page's form).
#include <string>

#include "net/server.hpp"

namespace cv::tray {

class PageGuard {
 public:
  explicit PageGuard(int port);
  const std::string& secret() const { return secret_; }
  std::string origin() const;
  // Host names this server and any Origin is its own; else answers 403 and returns false.
  bool admit(const net::Request& req, net::ResponseWriter& w) const;
  // admit(), POST, and the secret in X-Corvane-Secret or `formSecret`; else answers (405
  // or 403) and returns false.
  bool admitChange(const net::Request& req, net::ResponseWriter& w, const std::string& formSecret = {}) const;

 private:
  int port_;
  std::string secret_;
};

// A random value for one run of a page server (state and secrets).
std::string newPageSecret();

void replyText(net::ResponseWriter& w, int status, const std::string& text);
void replyHtml(net::ResponseWriter& w, int status, const std::string& html);
void redirect(net::ResponseWriter& w, const std::string& location);

}  // namespace cv::tray
