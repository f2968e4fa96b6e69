#include "net/router.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace cv::net {

namespace {

// The path with "." and ".." segments resolved and repeated slashes removed; a trailing
// slash is kept.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string> out;
  for (const auto& seg : split(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string clean = "/" + join(out, "/");
  bool trailing = endsWith(p, "/") || endsWith(p, "/.") || endsWith(p, "/..");
  if (trailing && clean != "/") clean += "/";
  return clean;
}

void plainReply(ResponseWriter& w, int status, std::string_view text) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(text);
}

}  // namespace

void Router::handle(std::string pattern, Handler h) {
  std::string method;
  if (auto space = pattern.find(' '); space != std::string::npos) {
    method = pattern.substr(0, space);
    pattern = std::string(trimSpace(std::string_view(pattern).substr(space + 1)));
  }
  auto& routes = routes_[pattern];
  for (auto& r : routes) {
    if (r.method == method) {
      r.handler = std::move(h);
      return;
    }
  }
  routes.push_back(Route{std::move(method), std::move(h)});
}

void Router::serve(Request& req, ResponseWriter& w) const {
  if (req.path != "*") {
    // Unclean paths are redirected, as a browser would resolve them, so that a route
    // never sees ".." segments.
    std::string clean = cleanPath(req.rawPath);
    if (clean != req.rawPath) {
      w.headers().set("Location", clean + (req.rawQuery.empty() ? "" : "?" + req.rawQuery));
      w.writeHeader(301);
      return;
    }
    // Percent-encoded dots and slashes decode into segments the check above cannot see.
    if (cleanPath(req.path) != req.path) return plainReply(w, 400, "400 Bad Request\n");
  }
  const std::vector<Route>* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [path, routes] : routes_) {
    bool match = endsWith(path, "/") ? startsWith(req.path, path) : req.path == path;
    if (match && (best == nullptr || path.size() > bestLen)) {
      best = &routes;
      bestLen = path.size();
    }
  }
  if (!best) {
    if (notFound_) return notFound_(req, w);
    return plainReply(w, 404, "404 page not found\n");
  }
  // The route naming the method wins, then a GET route for HEAD, then one naming none.
  const Handler* chosen = nullptr;
  int chosenRank = 0;
  for (const auto& r : *best) {
    int rank = r.method == req.method ? 3 : (getServesHead_ && r.method == "GET" && req.method == "HEAD") ? 2 : r.method.empty() ? 1 : 0;
    if (rank > chosenRank) {
      chosen = &r.handler;
      chosenRank = rank;
    }
  }
  if (chosen) return (*chosen)(req, w);
  std::vector<std::string> allowed;
  for (const auto& r : *best) {
    allowed.push_back(r.method);
    if (getServesHead_ && r.method == "GET") allowed.push_back("HEAD");
  }
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  w.headers().set("Allow", join(allowed, ", "));
  if (methodNotAllowed_) return methodNotAllowed_(req, w);
  plainReply(w, 405, "405 method not allowed\n");
}

Handler Router::handler() const {
  return [router = *this](Request& req, ResponseWriter& w) { router.serve(req, w); };
}

}  // namespace cv::net
