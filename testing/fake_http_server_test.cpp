/*
 * Checks the test doubles themselves over real loopback connections. Most tests script a fake,
 * send handwritten HTTP through a RawConn and match the raw bytes that come back, so status lines,
 * chunk framing and the way a connection ends are all visible. They then ask the fake what it
 * recorded. The last test needs no server: it checks that temporary directories and environment
 * changes are undone at scope exit.
 */
#include "testing/fake_http_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "base/files.hpp"
#include "testing/fake_control_server.hpp"
#include "testing/raw_conn.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace cv::testing {
namespace {

using namespace std::chrono_literals;

// Content-Length is computed from `body`, so "hi" announces 2 bytes. `extra` must hold whole
// header lines, each with its own CRLF, because the blank line that ends the headers follows it
// directly.
std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

TEST(FakeHttpServer, RepliesAsScriptedAndRecordsRequests) {
  FakeHttpServer fake;
  fake.on("POST", "/v1/items", Reply(201).header("X-Id", "7").body("created"));
  fake.once("POST", "/v1/items", Reply(503).body("busy"));
  RawConn c(fake.port());
  // The script key is the bare path, so "?x=1" still matches "/v1/items" and shows up only in
  // rawQuery.
  ASSERT_TRUE(c.send(post("/v1/items?x=1", "{\"a\":1}", "Authorization: Bearer t\r\n")));
  ASSERT_TRUE(c.readUntil("\r\n\r\nbusy"));  // the one-off reply comes first
  // Sent on the same connection, so this also needs the server to keep it open after the 503.
  ASSERT_TRUE(c.send(post("/v1/items", "second")));
  ASSERT_TRUE(c.readUntil("\r\n\r\ncreated"));
  EXPECT_NE(c.received().find("HTTP/1.1 201 Created\r\n"), std::string::npos);
  EXPECT_NE(c.received().find("X-Id: 7\r\n"), std::string::npos);
  ASSERT_TRUE(c.send("GET /elsewhere HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(c.readUntil("not scripted: GET /elsewhere\n"));

  ASSERT_TRUE(fake.waitForRequests(3, 5s));
  // A wait that must fail uses up its whole timeout, hence the short one.
  EXPECT_FALSE(fake.waitForRequests(4, 10ms));
  auto items = fake.requests("POST", "/v1/items");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].rawQuery, "x=1");
  // Sent as "Authorization" and looked up in lower case: header names compare without regard to
  // case.
  EXPECT_EQ(items[0].headers.get("authorization"), "Bearer t");
  EXPECT_EQ(items[0].body, "{\"a\":1}");
  EXPECT_EQ(items[1].body, "second");
  EXPECT_EQ(fake.count("GET", "/elsewhere"), 1u);
  // An empty method counts requests of any method on the path.
  EXPECT_EQ(fake.count("", "/v1/items"), 2u);
}

TEST(FakeHttpServer, StreamsChunksAndStallsUntilReleased) {
  FakeHttpServer fake;
  fake.on("GET", "/s", Reply().chunk("one;").stall().chunk("two;").pause(10ms).chunk("three;"));
  RawConn c(fake.port());
  ASSERT_TRUE(c.send("GET /s HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The CRLF after "one;" is the end of the chunk on the wire, so the chunk was flushed whole
  // before the stall.
  ASSERT_TRUE(c.readUntil("one;\r\n"));
  // A failed readUntil loses nothing: bytes that did arrive stay in received() for the next
  // search.
  EXPECT_FALSE(c.readUntil("two;", 100ms));
  fake.release();
  // The zero-length chunk after "three;" shows that the reply ended properly and was not cut off.
  ASSERT_TRUE(c.readUntil("three;\r\n0\r\n\r\n"));
  EXPECT_NE(c.received().find("Transfer-Encoding: chunked"), std::string::npos);
}

TEST(FakeHttpServer, CutsConnectionsOnRequest) {
  FakeHttpServer fake;
  // Promises 10 body bytes and delivers 3, so a client can notice the loss only by counting.
  fake.on("GET", "/cut", Reply(200).closeMidBody("abc", 10));
  fake.on("GET", "/reset", Reply(200).reset());
  {
    RawConn c(fake.port());
    ASSERT_TRUE(c.send("GET /cut HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(c.readUntilClosed());
    EXPECT_FALSE(c.wasReset());
    EXPECT_NE(c.received().find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_TRUE(c.received().ends_with("\r\n\r\nabc")) << c.received();
  }
  {
    RawConn c(fake.port());
    ASSERT_TRUE(c.send("GET /reset HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(c.readUntilClosed());
    EXPECT_TRUE(c.wasReset());
    // The reset is the first step and nothing was flushed before it, so not even a status line
    // arrives.
    EXPECT_EQ(c.received(), "");
  }
}

TEST(FakeHttpServer, StopEndsStalledRepliesAndCustomHandlersRun) {
  // Held by pointer so that the server can be destroyed in mid-test while the client connections
  // stay open.
  auto fake = std::make_unique<FakeHttpServer>();
  fake->on("GET", "/hang", Reply().stall());
  fake->on("", "/echo", [](net::Request& req, net::ResponseWriter& w) {
    (void)w.write(req.method + " " + net::readAll(*req.body).value_or("?"));
  });
  RawConn echo(fake->port());
  ASSERT_TRUE(echo.send(post("/echo", "hi")));
  ASSERT_TRUE(echo.readUntil("\r\n\r\nPOST hi"));

  RawConn c(fake->port());
  ASSERT_TRUE(c.send("GET /hang HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Without this wait the server could be destroyed before the request arrived, and no stall would
  // be in progress.
  ASSERT_TRUE(fake->waitForRequests("GET", "/hang", 1));
  // This reset() is the smart pointer's and runs the server's destructor; it runs on another
  // thread so that the wait below can put a limit on it.
  auto stopped = std::async(std::launch::async, [&] { fake.reset(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(c.readUntilClosed(5s));
}

TEST(FakeControlServer, ScriptsJsonAndParsesWhatItReceived) {
  FakeControlServer control;
  control.replyJson("PATCH", "/api/devices/d1/ai-status", 200, Json{{"ok", true}});
  RawConn c(control.http().port());
  // The length is counted by hand: {"listen_port":1} is 17 bytes, and it must change along with
  // the body.
  ASSERT_TRUE(c.send("PATCH /api/devices/d1/ai-status HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n"
                     "{\"listen_port\":1}"));
  ASSERT_TRUE(c.readUntil("{\"ok\":true}\n"));
  EXPECT_NE(c.received().find("Content-Type: application/json"), std::string::npos);
  ASSERT_TRUE(control.waitFor("PATCH", "/api/devices/d1/ai-status", 1));
  auto bodies = control.received("PATCH", "/api/devices/d1/ai-status");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["listen_port"], 1);
}

TEST(TempDirAndEnv, CleanUpAfterThemselves) {
  // The path is copied out because it is checked after `dir` is gone.
  std::string kept;
  {
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(ensureDir(dir.file("nested/inner"), 0700).has_value());
    ASSERT_TRUE(writeFile(dir.file("nested/inner/f"), "x").has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));

  ::setenv("CV_TEST_SCOPED", "before", 1);
  {
    ScopedEnv set("CV_TEST_SCOPED", "during");
    EXPECT_STREQ(std::getenv("CV_TEST_SCOPED"), "during");
    // Scopes nest: this one is destroyed first and puts "during" back, then `set` puts "before"
    // back.
    ScopedEnv unset("CV_TEST_SCOPED", std::nullopt);
    EXPECT_EQ(std::getenv("CV_TEST_SCOPED"), nullptr);
  }
  EXPECT_STREQ(std::getenv("CV_TEST_SCOPED"), "before");
  ::unsetenv("CV_TEST_SCOPED");
  {
    ScopedEnv set("CV_TEST_SCOPED", "x");
  }
  // A variable that did not exist before must be absent again, not left as an empty string.
  EXPECT_EQ(std::getenv("CV_TEST_SCOPED"), nullptr);
}

}  // namespace
}  // namespace cv::testing
