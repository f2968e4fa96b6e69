// The two upstream kinds against servers that misbehave the ways real ones do.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "testing/temp_dir.hpp"
#include "mcp/test_util.hpp"
#include "mcp/upstream_factory.hpp"

namespace cv::mcp {
namespace {

using namespace test;
using namespace std::chrono_literals;

// The numeric id goes out as JSON text, so 5 here matches "id":5 in an answer.
Message req(int id, const std::string& method) { return request(std::to_string(id), method, "{}"); }

std::shared_ptr<net::Client> plainClient() { return std::make_shared<net::Client>(); }

TEST(HttpUpstream, KeepsTheServersSessionAndSendsItsOwnAuthHeaderAsGiven) {
  // An empty header name stands for Authorization. The value goes out as given, with no scheme
  // added.
  struct Case {
    std::string header, value, wantHeader;
  } cases[] = {{"", "Bearer up-key", "Authorization"}, {"X-Api-Key", "k 1", "X-Api-Key"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantHeader);
    FakeMcpHttp server;
    ServerSpec spec = httpSpec("s", server.url());
    spec.authHeader = c.header;
    spec.authValue = c.value;
    HttpUpstream up(spec, plainClient());
    ASSERT_TRUE(up.rpc(Context(), req(1, "initialize")));
    // The server assigns the session id in its answer to initialize, so the first POST has none
    // and the later ones must carry it.
    EXPECT_EQ(up.sessionId(), "up-session-1");
    ASSERT_TRUE(up.rpc(Context(), req(2, "tools/list")));
    ASSERT_TRUE(up.notify(Context(), notification("notifications/initialized")));
    up.close();
    up.close();
    auto posts = server.http.requests("POST", "/mcp");
    // initialize, tools/list and the notification, each in a POST of its own.
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].headers.get("Mcp-Session-Id"), "");
    for (const auto& p : posts) {
      EXPECT_EQ(p.headers.get(c.wantHeader), c.value);
      EXPECT_EQ(p.headers.get("Accept"), "application/json, text/event-stream");
    }
    EXPECT_EQ(posts[1].headers.get("Mcp-Session-Id"), "up-session-1");
    ASSERT_EQ(server.http.count("DELETE", "/mcp"), 1u) << "close is idempotent";
    EXPECT_EQ(server.http.requests("DELETE", "/mcp")[0].headers.get("Mcp-Session-Id"), "up-session-1");
    EXPECT_FALSE(up.rpc(Context(), req(3, "ping"))) << "a closed upstream sends nothing";
  }
}

TEST(HttpUpstream, AnswersFromJsonEventStreamsAndStatuses) {
  using testing::Reply;
  // The id equals the one in req(5, ...) below, so this is the matching answer.
  const std::string answer = R"({"jsonrpc":"2.0","id":5,"result":{"v":1}})";
  // In an event stream the answer with the request's id is wanted, and one with another id is used
  // only as a fallback. Joined data lines must still parse as one JSON text, and the last event
  // counts even without its closing blank line. A 202 is a success with an empty message, not a
  // failure.
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // the answer's result, "" for an empty message, "!" + error text for a failure
  } cases[] = {
      {"json", Reply(200).header("Content-Type", "application/json").body(answer), R"({"v":1})"},
      {"sse after a notification",
       Reply(200).header("Content-Type", "text/event-stream")
           .body("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n\ndata:" + answer + "\n\n"),
       R"({"v":1})"},
      {"sse data lines joined, no closing blank line",
       Reply(200).header("Content-Type", "text/event-stream; charset=utf-8")
           .body("data: {\"jsonrpc\":\"2.0\",\ndata: \"id\":5,\"result\":{\"v\":2}}"),
       R"({"v":2})"},
      {"sse only another id: the fallback",
       Reply(200).header("Content-Type", "text/event-stream").body("data: {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{\"v\":3}}\n\n"),
       R"({"v":3})"},
      {"sse without an answer", Reply(200).header("Content-Type", "text/event-stream").body(": hi\n\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n\n"),
       "!mcp upstream: no response in SSE stream"},
      {"accepted", Reply(202), ""},
      {"server error", Reply(500).body("boom"), "!mcp upstream s: HTTP 500"},
      {"garbage", Reply(200).header("Content-Type", "application/json").body("<html>"), "!mcp upstream s decode: "},
      {"cut off", Reply(200).header("Content-Type", "application/json").closeMidBody("{\"jsonrpc\"", 100), "!mcp upstream s decode: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHttpServer server;
    server.on("POST", "/mcp", c.reply);
    HttpUpstream up(httpSpec("s", server.url() + "/mcp"), plainClient());
    // The timeout keeps the test from hanging if the upstream keeps waiting for an answer.
    auto got = up.rpc(Context().withTimeout(10s), req(5, "tools/list"));
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      // Only the start is compared, because the decode cases leave the rest of the message open.
      EXPECT_TRUE(got.error().message().starts_with(c.want.substr(1))) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->result, c.want);
    }
  }
  testing::FakeHttpServer failing;
  failing.on("POST", "/mcp", Reply(500));
  HttpUpstream up(httpSpec("s", failing.url() + "/mcp"), plainClient());
  EXPECT_TRUE(up.notify(Context(), notification("n"))) << "a notification's status is not checked";
}

TEST(HttpUpstream, HeaderValuesWithLineBreaksAreRefused) {
  // The runner is null because no stdio spec is used here.
  auto factory = defaultUpstreamFactory({plainClient(), {}, nullptr, {}});
  // These cover a line break in the value, which would start a second header, a line break in the
  // name, a space in the name, and a trailing newline under the default header.
  for (auto [header, value] : {std::pair{"X-Key", "a\r\nX-Evil: 1"}, {"X-Key\r\nX", "v"}, {"Bad Name", "v"},
                               {"", "v\n"}}) {
    // No server is needed at this address: the factory should refuse from the spec alone.
    ServerSpec spec = httpSpec("s", "http://127.0.0.1:1/mcp");
    spec.authHeader = header;
    spec.authValue = value;
    EXPECT_FALSE(factory(spec)) << header << ": " << value;
  }
}

// Each test declares the fixture before its upstream, so the upstream is destroyed first, while
// the runner it was given still exists.
struct StdioFixture {
  platform::LinuxProcessRunner runner;
  StdioUpstreamOptions opts;
  StdioFixture() {
    // A fixed path keeps the lookup independent of the environment the tests run in.
    opts.search.path = "/usr/bin:/bin";
    opts.dropPrivileges = false;
  }
  std::unique_ptr<StdioUpstream> make(const std::string& mode) {
    return std::make_unique<StdioUpstream>(stdioSpec("p", mode), runner, opts);
  }
};

bool zombieOrAlive(int pid) {
  // The stat file exists for a running process and also for a zombie, so it goes away only when
  // the parent has reaped the child.
  auto status = readFile("/proc/" + std::to_string(pid) + "/stat");
  return status.has_value();
}

TEST(StdioUpstream, SkipsNoiseMatchesOutOfOrderAnswersAndServesConcurrentCalls) {
  StdioFixture f;
  auto up = f.make("reverse");
  std::vector<std::jthread> callers;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::string> got(50);
  for (int i = 0; i < 50; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    callers.emplace_back([&, i] {
      auto r = up->rpc(Context().withTimeout(20s), req(100 + i, "m" + std::to_string(i)));
      got[i] = r ? r->result : r.error().message();
    });
  }
  // Destroying a jthread joins it, so every result is written before the checks read them.
  callers.clear();
  // The answer repeats the method, so caller 7 must see m7; an answer handed to the wrong caller
  // would show another number.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], R"({"method":"m)" + std::to_string(i) + R"(","params":{}})");
}

TEST(StdioUpstream, AnExitReportsTheLastStandardErrorAndTheNextCallStartsAgain) {
  StdioFixture f;
  auto up = f.make("exit");
  auto first = up->rpc(Context().withTimeout(20s), req(1, "ping"));
  ASSERT_FALSE(first);
  std::string text = first.error().message();
  // The filler at the start and the fatal line at the end show that the tail of standard error is
  // kept.
  EXPECT_TRUE(text.starts_with("mcp stdio p exited: xxx")) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("fatal: cannot go on")) << "trimmed";
  // The fixed prefix comes on top of the tail, so the limit is the sum of both lengths.
  EXPECT_LE(text.size(), std::string("mcp stdio p exited: ").size() + kStderrTailBytes);
  // The new process exits as well, so this call fails with an exit message of its own; the first
  // exit has not made the upstream unusable.
  auto second = up->rpc(Context().withTimeout(20s), req(2, "ping"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("mcp stdio p exited:")) << "a new run answered the call";
}

TEST(StdioUpstream, AWaitEndsAtTheCallersDeadlineAndTheUpstreamStaysUsable) {
  StdioFixture f;
  auto up = f.make("hang");
  auto r = up->rpc(Context().withTimeout(300ms), req(1, "ping"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errDeadlineExceeded())) << r.error().message();
  // Read after the first timeout and compared after the second, so a restart between the calls
  // would show as a different pid.
  int pid = up->pid();
  ASSERT_GT(pid, 0);
  auto again = up->rpc(Context().withTimeout(300ms), req(2, "ping"));
  EXPECT_FALSE(again);
  EXPECT_EQ(up->pid(), pid) << "the slow server was left running";
  up->close();
  up.reset();
  // Waits up to two seconds, 200 times 10 ms, since the child may disappear a little after close
  // returns.
  for (int i = 0; i < 200 && zombieOrAlive(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(zombieOrAlive(pid)) << "closed children are killed and reaped";
}

TEST(StdioUpstream, ChildrenRunWithoutTheServicesPrivilegesAndSockets) {
  StdioFixture f;
  f.opts.dropPrivileges = true;
  // The script goes in as text: as nobody, the child may not be allowed into the checkout.
  auto source = readFile(kFakeStdio);
  ASSERT_TRUE(source);
  ServerSpec spec = stdioSpec("p", "whoami");
  // With -c the source text itself is the program, and whoami follows as its argument to select
  // the mode.
  spec.args = {"-c", *source, "whoami"};
  auto up = std::make_unique<StdioUpstream>(spec, f.runner, f.opts);
  auto r = up->rpc(Context().withTimeout(20s), req(1, "ping"));
  ASSERT_TRUE(r) << r.error().message();
  int uid = json::parse(r->result)["uid"];
  // Only root has privileges to give up, so both outcomes are covered: run by any other user, the
  // child keeps that user's id.
  if (::geteuid() == 0) {
    EXPECT_NE(uid, 0) << "as root the child runs as nobody";
  } else {
    EXPECT_EQ(uid, static_cast<int>(::geteuid()));
  }
  // No descriptor beyond the three standard ones reaches the child.
  auto fds = platform::listFolder("/proc/" + std::to_string(up->pid()) + "/fd");
  ASSERT_TRUE(fds);
  // Standard input, output and error; a descriptor inherited from the parent would raise the
  // count.
  EXPECT_EQ(fds->size(), 3u);
}

TEST(StdioUpstream, CommandsAreFoundOnThePathThenTheUsualFolders) {
  testing::TempDir dir;
  // Writes an executable file and creates its folder first. An ASSERT in a lambda returns from the
  // lambda alone, so a failed setup is recorded but does not stop the test.
  auto tool = [&](const std::string& path) {
    ASSERT_TRUE(ensureDir(platform::dirName(dir.path() + path)));
    ASSERT_TRUE(writeFileAtomic(dir.path() + path, "#!/bin/sh\n", 0755));
  };
  tool("/onpath/alpha");
  tool("/home/.local/bin/beta");
  // Two installed versions, so the lookup has to choose one; v20.1.0 is expected over v18.0.0.
  tool("/home/.nvm/versions/node/v18.0.0/bin/npx");
  tool("/home/.nvm/versions/node/v20.1.0/bin/npx");
  // Mode 0644 has no execute bit, so the file lies on the path but must not count as a command.
  ASSERT_TRUE(writeFileAtomic(dir.path() + "/onpath/plain", "not runnable", 0644));
  SearchEnvironment env;
  // The same folder stands on both sides of an empty entry. The searched list in the error message
  // below names it once and leaves the empty entry out.
  env.path = dir.path() + "/onpath::" + dir.path() + "/onpath";
  env.home = dir.path() + "/home";
  // Replaces the fixed folders with one that should not exist, so tools installed on the machine
  // cannot change the outcome.
  env.rules.fixedFolders = {"/nonexistent"};
  // An absolute command comes back unchanged although the test creates no such file. The text for
  // plain also fixes the search order: the path, the fixed folders, then the folders under home,
  // with only the chosen node version listed.
  struct Case {
    std::string command, want;
  } cases[] = {
      {"alpha", dir.path() + "/onpath/alpha"},
      {"beta", dir.path() + "/home/.local/bin/beta"},
      {"npx", dir.path() + "/home/.nvm/versions/node/v20.1.0/bin/npx"},
      {"/abs/tool", "/abs/tool"},
      {"", "!stdio server has no command"},
      {"plain", "!command \"plain\" not found — install it or set an absolute path (searched: " + dir.path() +
                    "/onpath:/nonexistent:" + dir.path() + "/home/.local/bin:" + dir.path() + "/home/bin:" +
                    dir.path() + "/home/.nvm/versions/node/v20.1.0/bin)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto got = resolveCommand(c.command, env);
    // A leading ! marks the exact error text expected instead of a path.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace cv::mcp
