/*
 * Drives Router directly, without a connection: serve() builds a Request, runs it through the
 * router into a RecordingWriter and returns what was answered as a Reply. Handlers made by tag()
 * write their own name, so the body tells which route ran. A table of cases covers matching,
 * redirects and 405 replies on one set of routes; separate tests cover the replaceable fallback
 * handlers and the HEAD switch.
 */
#include "net/router.hpp"

#include <gtest/gtest.h>

#include "testing/case_name.hpp"

namespace cv::net {
namespace {

using cv::testing::PrintTo;  // prints each table case by its name

// Keeps what a handler answered.
class RecordingWriter final : public ResponseWriter {
 public:
  Headers& headers() override { return headers_; }
  // The first status wins, as with a real reply; 0 stands for none sent yet.
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status write(std::string_view data) override {
    // Has an effect only when no status was set, so a handler that just writes ends up with 200.
    writeHeader(200);
    body += data;
    return {};
  }
  Status flush() override { return {}; }
  bool wroteHeader() const override { return status_ != 0; }
  int status() const override { return status_; }

  std::string body;

 private:
  Headers headers_;
  int status_ = 0;
};

struct Reply {
  int status;
  std::string body;
  std::string location;
  std::string allow;
};

// No decoding happens here: a case with percent escapes passes the decoded form as `path`,
// otherwise the raw path serves as both. A query is cut off first, so "/v1//models?x=1" reaches
// the router as "/v1//models" with query "x=1".
Reply serve(const Router& r, const std::string& method, const std::string& rawPath, const std::string& path = "") {
  Request req;
  req.method = method;
  req.rawPath = rawPath;
  req.path = path.empty() ? rawPath : path;
  auto q = rawPath.find('?');
  if (q != std::string::npos) {
    req.rawQuery = rawPath.substr(q + 1);
    req.rawPath = rawPath.substr(0, q);
    if (path.empty()) req.path = req.rawPath;
  }
  RecordingWriter w;
  r.serve(req, w);
  return {w.status(), w.body, w.headers().get("Location"), w.headers().get("Allow")};
}

Handler tag(std::string t) {
  return [t](Request&, ResponseWriter& w) { (void)w.write(t); };
}

struct RouteCase {
  std::string name;
  std::string method;
  std::string rawPath;
  std::string decodedPath;  // "" when the same as the raw path
  int status;
  std::string body;    // expected body, or "" when not checked
  std::string header;  // expected Location (3xx) or Allow (405)
};

class RouterCases : public ::testing::TestWithParam<RouteCase> {};

// The routes overlap on purpose: "/" and "/v1/" are trees that also match most longer paths, and
// "/v1/either" has both a GET route and one for any method.
TEST_P(RouterCases, PicksTheRouteOrAnswersItself) {
  Router r;
  r.handle("/", tag("root"));
  r.handle("/v1/", tag("v1 tree"));
  r.handle("/v1/models", tag("models"));
  r.handle("GET /v1/blobs/", tag("get blob"));
  r.handle("DELETE /v1/blobs/", tag("delete blob"));
  r.handle("POST /v1/blobs", tag("upload"));
  r.handle("GET /v1/either", tag("get either"));
  r.handle("/v1/either", tag("any either"));
  const auto& tc = GetParam();
  auto got = serve(r, tc.method, tc.rawPath, tc.decodedPath);
  EXPECT_EQ(got.status, tc.status);
  if (!tc.body.empty()) {
    EXPECT_EQ(got.body, tc.body);
  }
  if (tc.status / 100 == 3) {
    EXPECT_EQ(got.location, tc.header);
  }
  if (tc.status == 405) {
    EXPECT_EQ(got.allow, tc.header);
  }
}

// "/v1" lacks the slash that "/v1/" needs, so only "/" matches it. GET "/v1/blobs" matches the
// exact POST path, whose 9 characters beat the 4 of "/v1/"; the path is chosen before the method,
// hence 405 and not "v1 tree". "%2e%2e" is an ordinary segment in the raw path, so no redirect
// happens, but the decoded ".." gives 400. For HEAD on "/v1/either" the GET route ranks 2 against
// 1 for the route naming no method.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterCases,
    ::testing::Values(
        RouteCase{"exact", "GET", "/v1/models", "", 200, "models", ""},
        RouteCase{"prefix", "GET", "/v1/models/x", "", 200, "v1 tree", ""},
        RouteCase{"no trailing slash falls to root", "GET", "/v1", "", 200, "root", ""},
        RouteCase{"dot segments redirect", "GET", "/v1/a/../models", "", 301, "", "/v1/models"},
        RouteCase{"repeated slashes redirect with the query", "GET", "/v1//models?x=1", "", 301, "", "/v1/models?x=1"},
        RouteCase{"encoded dots", "GET", "/v1/%2e%2e/secret", "/v1/../secret", 400, "400 Bad Request\n", ""},
        RouteCase{"encoded slash", "GET", "/v1/a%2F..%2Fmodels", "/v1/a/../models", 400, "", ""},
        RouteCase{"method picks the route", "DELETE", "/v1/blobs/abc", "", 200, "delete blob", ""},
        RouteCase{"GET serves HEAD", "HEAD", "/v1/blobs/abc", "", 200, "get blob", ""},
        RouteCase{"other method gets 405 with Allow", "PUT", "/v1/blobs/abc", "", 405, "405 method not allowed\n",
                  "DELETE, GET, HEAD"},
        RouteCase{"method routes shadow shorter paths", "GET", "/v1/blobs", "", 405, "", "POST"},
        RouteCase{"named method before any", "GET", "/v1/either", "", 200, "get either", ""},
        RouteCase{"GET before any for HEAD", "HEAD", "/v1/either", "", 200, "get either", ""},
        RouteCase{"any method otherwise", "PATCH", "/v1/either", "", 200, "any either", ""}));

TEST(Router, FallbackHandlers) {
  Router bare;
  auto got = serve(bare, "GET", "/nothing");
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, "404 page not found\n");

  Router custom;
  custom.handle("POST /v1/check", tag("check"));
  custom.setNotFound(tag("custom 404"));
  // The handler sets no Allow field itself, so the "POST" expected below must come from the
  // router.
  custom.setMethodNotAllowed([](Request&, ResponseWriter& w) {
    w.writeHeader(405);
    (void)w.write("method not allowed");
  });
  EXPECT_EQ(serve(custom, "GET", "/x").body, "custom 404");
  got = serve(custom, "GET", "/v1/check");
  EXPECT_EQ(got.status, 405);
  EXPECT_EQ(got.body, "method not allowed");
  EXPECT_EQ(got.allow, "POST");
}

// With the switch off, the GET route ranks 0 for HEAD and Allow leaves HEAD out. A pattern that
// names no method still answers HEAD.
TEST(Router, HeadOnlyWhereNamedWhenGetDoesNotServeIt) {
  Router r;
  r.setGetServesHead(false);
  r.handle("GET /v1/health", tag("health"));
  r.handle("/v1/models", tag("models"));
  auto got = serve(r, "HEAD", "/v1/health");
  EXPECT_EQ(got.status, 405);
  EXPECT_EQ(got.allow, "GET");
  EXPECT_EQ(serve(r, "HEAD", "/v1/models").body, "models");
  EXPECT_EQ(serve(r, "GET", "/v1/health").body, "health");
}

}  // namespace
}  // namespace cv::net
