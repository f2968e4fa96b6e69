#pragma once
// Routes requests by method and path to plain handler functions.
#include <map>
#include <string>
#include <vector>

#include "net/server.hpp"

namespace cv::net {

// A pattern is a path, optionally after a method and one space ("GET /v1/health"). A path
// ending in "/" matches every path below it; any other path matches exactly. The longest
// matching path wins; among its patterns, the one naming the request's method, else the
// one naming none. A GET pattern also serves HEAD unless setGetServesHead(false). A path that matches only patterns for
// other methods gets 405 with an Allow header; no match at all gives 404 "404 page not
// found".
class Router {
 public:
  void handle(std::string pattern, Handler h);
  void setNotFound(Handler h) { notFound_ = std::move(h); }
  // Replaces the plain "405 method not allowed" reply; the Allow header is set before it runs.
  void setMethodNotAllowed(Handler h) { methodNotAllowed_ = std::move(h); }
  // Off: HEAD reaches only a pattern naming HEAD or none, as an API that answers every
  // method but its own with 405 wants.
  void setGetServesHead(bool on) { getServesHead_ = on; }
  void serve(Request& req, ResponseWriter& w) const;
  Handler handler() const;  // a copy usable as a Handler

 private:
  struct Route {
    std::string method;  // "" for any
    Handler handler;
  };
  std::map<std::string, std::vector<Route>> routes_;  // by path
  Handler notFound_;
  Handler methodNotAllowed_;
  bool getServesHead_ = true;
};

}  // namespace cv::net
