/*
 * Tests the mesh server at two levels: request lines handed straight to handleRequest, and bytes
 * sent over a real local socket. Fakes stand in for the mesh, its starter and the exit client and
 * record what reached them, while the join state is a real file in a temporary directory under a
 * manual clock. Replies are compared as whole JSON strings, so field order, escaping and left-out
 * fields are checked as well. The channel fixture builds on the first one and starts the server in
 * SetUp.
 */
#include "service/server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/manual_clock.hpp"
#include "testing/temp_dir.hpp"
#include "service/control_domain.hpp"
#include "service/mesh/fake_mesh.hpp"
#include "service/rfc3339.hpp"

namespace cv::service {
namespace {

using testing::TempDir;

// Names the same control server as the fixture's machineControlUrl, so it is accepted from a
// caller who isn't root.
constexpr const char* kJoin =
    R"({"cmd":"join","token":"tok-1","device_id":"laptop","public_ip":"203.0.113.7","control_url":"https://control.example.net:8443"})";

// The server holds references to the starter, exit client and join state, so it is declared last:
// built after them and destroyed before them.
class MeshServerTest : public ::testing::Test {
 protected:
  // allowPeer admits everyone here, so the channel tests that use this server don't depend on the
  // account that runs them.
  MeshServerTest()
      : joinState(dir / "Corvane", clock, [](const std::string&) {}),
        server(MeshServerConfig{.address = dir / "svc.sock",
                                .meshStarter = starter,
                                .exitClient = exitClient,
                                .joinState = joinState,
                                .allowPeer = [](const platform::PeerCredentials&) { return true; },
                                .machineControlUrl = "https://control.example.net:8443"}) {}

  // Joins through the normal request path, so the join state and control domain are set as well.
  // The returned mesh is the object the server runs, which lets a test change its status or count
  // its calls.
  std::shared_ptr<FakeMesh> runMesh() {
    auto mesh = std::make_shared<FakeMesh>("100.64.0.5", 51820, "OWNKEY=");
    starter.succeedWith(mesh);
    EXPECT_EQ(server.handleRequest(kJoin), R"({"ok":true,"mesh_ip":"100.64.0.5","listen_port":51820})");
    return mesh;
  }

  TempDir dir;
  ManualClock clock;
  FakeMeshStarter starter;
  FakeExitClient exitClient;
  JoinStateStore joinState;
  MeshServer server;
};

TEST_F(MeshServerTest, CommandsWithoutAMesh) {
  struct Case {
    std::string request, reply;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"cmd":"status"})", R"({"ok":true,"mesh_status":"off"})"},
           {R"({"CMD":"status","Unknown":1})", R"({"ok":true,"mesh_status":"off"})"},
           {R"({"cmd":"ping"})", R"({"ok":true})"},
           {R"({"cmd":"sync-now"})", R"({"ok":true})"},
           {R"({"cmd":"leave"})", R"({"ok":true})"},
           {R"({"cmd":"clear-gateway"})", R"({"ok":true})"},
           {R"({"cmd":"set-gateway","gateway_pub_key":"K=","gateway_mesh_ip":"100.64.0.9"})",
            R"({"ok":false,"error":"mesh not running"})"},
           {R"({"cmd":"JOIN"})", R"({"ok":false,"error":"unknown command: JOIN"})"},
           {R"({"cmd":"Status"})", R"({"ok":false,"error":"unknown command: Status"})"},
           {R"({})", R"({"ok":false,"error":"unknown command: "})"},
           {R"({"cmd":"<x>&"})", R"({"ok":false,"error":"unknown command: \u003cx\u003e\u0026"})"},
           {"", R"({"ok":false,"error":"invalid JSON"})"},
           {"{\"cmd\":", R"({"ok":false,"error":"invalid JSON"})"},
       })
    EXPECT_EQ(server.handleRequest(c.request), c.reply) << c.request;
  // The leave in the table adds no call, because without a mesh it skips the exit client;
  // clear-gateway calls it regardless.
  EXPECT_EQ(exitClient.calls(), std::vector<std::string>{"disable none"});  // from clear-gateway
  EXPECT_TRUE(starter.requests().empty());
}

TEST_F(MeshServerTest, JoinStartsTheMeshRecordsItAndSetsTheControlDomain) {
  runMesh();
  ASSERT_EQ(starter.requests().size(), 1u);
  EXPECT_EQ(starter.requests()[0], (JoinRequest{.token = "tok-1", .deviceId = "laptop", .publicIp = "203.0.113.7",
                                                .controlUrl = "https://control.example.net:8443"}));
  EXPECT_EQ(activeControlDomain(), "control.example.net");
  auto state = joinState.read();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "joined");
  EXPECT_EQ(state->token, "tok-1");
  EXPECT_EQ(state->meshIp, "100.64.0.5");
  // The manual clock stands still unless advanced, so the recorded time can be compared exactly.
  EXPECT_EQ(state->lastJoinAt, formatRfc3339Local(clock.now()));

  EXPECT_EQ(server.handleRequest(R"({"cmd":"status"})"),
            R"({"ok":true,"mesh_ip":"100.64.0.5","mesh_running":true,"mesh_status":"running"})");
  EXPECT_EQ(server.handleRequest(R"({"cmd":"ping"})"), R"({"ok":true,"mesh_running":true})");
}

// Uid 0 may choose a control server; 1000 is the lowest login account, which may use the channel
// but not choose.
constexpr platform::PeerCredentials kRoot{.pid = 10, .uid = 0};
constexpr platform::PeerCredentials kUser{.pid = 11, .uid = 1000};

TEST_F(MeshServerTest, JoinWhileAMeshRunsForTheSameServerAndTokenRenewsTheState) {
  runMesh();
  // Moves the clock so that a renewed lastJoinAt differs from that of the first join.
  clock.advance(std::chrono::hours(1));
  // The same server written differently: upper-case host, trailing slash.
  EXPECT_EQ(server.handleRequest(
                R"({"cmd":"join","token":"tok-1","device_id":"laptop-2","control_url":"https://CONTROL.example.net:8443/"})",
                kUser),
            R"({"ok":true,"mesh_ip":"100.64.0.5","listen_port":51820})");
  EXPECT_EQ(starter.requests().size(), 1u);  // no second mesh
  auto state = joinState.read();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->token, "tok-1");
  EXPECT_EQ(state->deviceId, "laptop-2");
  // The second request had no public_ip, and the saved state takes the new request whole instead
  // of merging it with the old one.
  EXPECT_EQ(state->publicIp, "");
  EXPECT_EQ(state->lastJoinAt, formatRfc3339Local(clock.now()));
}

// The rows for another server come from root, because a login user would be turned away earlier by
// the control server check and never reach the comparison with the running mesh. The row with
// another token names the right server, so a login user gets that far.
TEST_F(MeshServerTest, JoinWhileAMeshRunsForAnotherServerOrTokenIsRefusedAndLeavesTheStateAlone) {
  struct Case {
    const char* name;
    std::string request;
    platform::PeerCredentials peer;
  };
  runMesh();
  // The raw file is compared. With the clock an hour on, even a rewrite that changed nothing but
  // the time would show.
  auto before = *readFile(joinState.path());
  clock.advance(std::chrono::hours(1));
  for (const auto& c : std::vector<Case>{
           {"other token", R"({"cmd":"join","token":"tok-2","device_id":"laptop","control_url":"https://control.example.net:8443"})", kUser},
           {"other server as root", R"({"cmd":"join","token":"tok-1","device_id":"laptop","control_url":"https://other.example"})", kRoot},
           {"other port", R"({"cmd":"join","token":"tok-1","device_id":"laptop","control_url":"https://control.example.net"})", kRoot},
           {"other query", R"({"cmd":"join","token":"tok-1","device_id":"laptop","control_url":"https://control.example.net:8443/?t=1"})", kRoot},
       }) {
    EXPECT_EQ(server.handleRequest(c.request, c.peer),
              R"({"ok":false,"error":"a mesh is already running with another control server or token; send leave first"})")
        << c.name;
    EXPECT_EQ(*readFile(joinState.path()), before) << c.name;
    EXPECT_EQ(activeControlDomain(), "control.example.net") << c.name;
  }
  EXPECT_EQ(starter.requests().size(), 1u);
  EXPECT_EQ(server.handleRequest(R"({"cmd":"status"})"),
            R"({"ok":true,"mesh_ip":"100.64.0.5","mesh_running":true,"mesh_status":"running"})");
}

// Each row tries a join without a running mesh, so only the caller and the URL decide. A trailing
// slash still names the machine's server; another port, a query or an empty URL does not.
TEST_F(MeshServerTest, OnlyRootMayJoinAControlServerOtherThanTheMachines) {
  struct Case {
    const char* name;
    platform::PeerCredentials peer;
    std::string controlUrl;
    bool started;
  };
  for (const auto& c : std::vector<Case>{
           {"user, machine server", kUser, "https://control.example.net:8443", true},
           {"user, machine server with slash", kUser, "https://control.example.net:8443/", true},
           {"unknown caller, machine server", {}, "https://control.example.net:8443", true},
           {"user, other server", kUser, "http://127.0.0.1:9/", false},
           {"user, machine host on another port", kUser, "https://control.example.net", false},
           {"user, machine server with a query", kUser, "https://control.example.net:8443/?x=1", false},
           {"user, no server", kUser, "", false},
           {"unknown caller, other server", {}, "https://evil.example", false},
           {"root, other server", kRoot, "http://127.0.0.1:9/", true},
       }) {
    // Prepared for refused rows too, so that a join let through by mistake would succeed and be
    // noticed.
    starter.succeedWith(std::make_shared<FakeMesh>("100.64.0.5", 51820, "K="));
    auto starts = starter.requests().size();
    // The file doesn't exist until the first successful join, so a missing file is treated as
    // empty text on both sides.
    auto stateBefore = readFile(joinState.path()).value_or("");
    Json join{{"cmd", "join"}, {"token", "tok"}, {"device_id", "d"}, {"control_url", c.controlUrl}};
    auto reply = server.handleRequest(join.dump(), c.peer);
    if (c.started) {
      EXPECT_EQ(reply, R"({"ok":true,"mesh_ip":"100.64.0.5","listen_port":51820})") << c.name;
      // Counts are compared with the value before the row, since the starter keeps its requests
      // across rows.
      EXPECT_EQ(starter.requests().size(), starts + 1) << c.name;
      EXPECT_EQ(joinState.read()->controlUrl, c.controlUrl) << c.name;
    } else {
      EXPECT_EQ(reply, R"({"ok":false,"error":"join refused: only root may join a control server other than )"
                       R"(https://control.example.net:8443"})")
          << c.name;
      EXPECT_EQ(starter.requests().size(), starts) << c.name;
      EXPECT_EQ(readFile(joinState.path()).value_or(""), stateBefore) << c.name;
    }
    // Drops the mesh, so the next row isn't refused for one still running. After a refused row
    // there is none, and leave answers ok all the same.
    EXPECT_EQ(server.handleRequest(R"({"cmd":"leave"})", c.peer), R"({"ok":true})") << c.name;
  }
}

// The starter's error reaches the caller without a prefix. No mesh stays behind and no state file
// is written, so a failed first join can't lead to an auto-join later.
TEST_F(MeshServerTest, FailedJoinKeepsNothingAndPassesTheErrorThrough) {
  starter.failWith("register with control plane: HTTP 500: <b>down</b>");
  EXPECT_EQ(server.handleRequest(kJoin),
            R"({"ok":false,"error":"register with control plane: HTTP 500: \u003cb\u003edown\u003c/b\u003e"})");
  EXPECT_EQ(server.handleRequest(R"({"cmd":"status"})"), R"({"ok":true,"mesh_status":"off"})");
  EXPECT_FALSE(fileExists(joinState.path()));
}

// A listen port of 0 means not known, and the reply then has no listen_port field at all.
TEST_F(MeshServerTest, UnknownPortIsLeftOutOfTheJoinReply) {
  starter.succeedWith(std::make_shared<FakeMesh>("100.64.0.6", 0, "K="));
  EXPECT_EQ(server.handleRequest(kJoin), R"({"ok":true,"mesh_ip":"100.64.0.6"})");
}

TEST_F(MeshServerTest, StatusSyncAndLeaveWithAMesh) {
  auto mesh = runMesh();
  // Set on the shared fake after the join; the next status reads it from the mesh, so the reason
  // appears without a new join.
  mesh->setStatus({"control-plane-down", "register failed 2x: timeout"});
  EXPECT_EQ(server.handleRequest(R"({"cmd":"status"})"),
            R"({"ok":true,"mesh_ip":"100.64.0.5","mesh_running":true,"mesh_status":"control-plane-down",)"
            R"("mesh_status_reason":"register failed 2x: timeout"})");
  EXPECT_EQ(server.handleRequest(R"({"cmd":"sync-now"})"), R"({"ok":true,"mesh_running":true})");
  EXPECT_EQ(mesh->wakes(), 1);

  EXPECT_EQ(server.handleRequest(R"({"cmd":"leave"})"), R"({"ok":true})");
  EXPECT_EQ(exitClient.calls(), std::vector<std::string>{"disable 100.64.0.5"});  // before the mesh stopped
  EXPECT_EQ(mesh->stops(), 1);
  EXPECT_EQ(server.handleRequest(R"({"cmd":"status"})"), R"({"ok":true,"mesh_status":"off"})");
  auto state = joinState.read();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "left");
  // Leaving changes the status but keeps the token; it is the status that rules out an auto-join.
  EXPECT_EQ(state->token, "tok-1");
  EXPECT_FALSE(joinState.shouldAutoJoin());
}

// Both fields are required, and the check for them comes before the one for our own key. The last
// row spells a key in mixed case to show that field names are matched without regard to case here
// too.
TEST_F(MeshServerTest, SetAndClearGateway) {
  runMesh();
  struct Case {
    std::string request, reply;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"cmd":"set-gateway","gateway_pub_key":"GWKEY="})",
            R"({"ok":false,"error":"gateway_pub_key and gateway_mesh_ip required"})"},
           {R"({"cmd":"set-gateway","gateway_mesh_ip":"100.64.0.9"})",
            R"({"ok":false,"error":"gateway_pub_key and gateway_mesh_ip required"})"},
           {R"({"cmd":"set-gateway","gateway_pub_key":"OWNKEY=","gateway_mesh_ip":"100.64.0.9"})", R"({"ok":true})"},
           {R"({"cmd":"set-gateway","Gateway_Pub_Key":"GWKEY=","gateway_mesh_ip":"100.64.0.9"})", R"({"ok":true})"},
       })
    EXPECT_EQ(server.handleRequest(c.request), c.reply) << c.request;
  // Our own key changed nothing; only the other gateway reached the exit client.
  EXPECT_EQ(exitClient.calls(), std::vector<std::string>{"enable GWKEY= 100.64.0.9 100.64.0.5"});

  exitClient.failEnable("resolve bypass IPs: no bypass IPs resolved");
  EXPECT_EQ(server.handleRequest(R"({"cmd":"set-gateway","gateway_pub_key":"GW2=","gateway_mesh_ip":"100.64.0.10"})"),
            R"({"ok":false,"error":"resolve bypass IPs: no bypass IPs resolved"})");
  EXPECT_EQ(server.handleRequest(R"({"cmd":"clear-gateway"})"), R"({"ok":true})");
  // With a mesh running, disable receives that mesh, unlike the call with none in the test without
  // a mesh.
  EXPECT_EQ(exitClient.calls().back(), "disable 100.64.0.5");
}

TEST_F(MeshServerTest, AutoJoinRepeatsARecentJoinAndRenewsIt) {
  // A join from 24 hours ago is still recent enough to be repeated.
  joinState.write({.deviceId = "laptop", .token = "tok", .controlUrl = "https://c.example", .publicIp = "203.0.113.7",
                   .status = "joined", .lastJoinAt = formatRfc3339Local(clock.now() - std::chrono::hours(24))});
  starter.succeedWith(std::make_shared<FakeMesh>("100.64.0.5", 51820, "K="));
  ASSERT_TRUE(server.tryAutoJoin());
  ASSERT_EQ(starter.requests().size(), 1u);
  EXPECT_EQ(starter.requests()[0], (JoinRequest{.token = "tok", .deviceId = "laptop", .publicIp = "203.0.113.7",
                                                .controlUrl = "https://c.example"}));
  // Success writes the current time, so each restart that rejoins extends the period in which the
  // next one may.
  EXPECT_EQ(joinState.read()->lastJoinAt, formatRfc3339Local(clock.now()));

  // A failed auto-join keeps the old state for the next try.
  MeshServer fresh(MeshServerConfig{.address = dir / "other.sock", .meshStarter = starter, .exitClient = exitClient,
                                    .joinState = joinState});
  clock.advance(std::chrono::hours(1));
  starter.failWith("interface setup: no adapter");
  auto st = fresh.tryAutoJoin();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "interface setup: no adapter");
  // The clock has moved on by an hour since the first server's join, so now minus one hour is the
  // time that join recorded. The failure didn't renew it.
  EXPECT_EQ(joinState.read()->lastJoinAt, formatRfc3339Local(clock.now() - std::chrono::hours(1)));
}

// Shows that a status sent during a mesh start is answered from the finished mesh, not with an
// early off.
TEST_F(MeshServerTest, CommandsWaitWhileAMeshStarts) {
  starter.succeedWith(std::make_shared<FakeMesh>("100.64.0.5", 51820, "K="));
  starter.hold();
  std::thread joiner([&] { server.handleRequest(kJoin); });
  // Once the start is counted, the joiner is inside startMesh and holds the server's mutex, so the
  // asker can't get ahead of it.
  ASSERT_TRUE(starter.waitForStarts(1));
  std::atomic<bool> answered{false};
  std::string reply;
  std::thread asker([&] {
    reply = server.handleRequest(R"({"cmd":"status"})");
    answered = true;
  });
  // Gives the asker time to answer too early. On a slow machine it may not have begun yet, which
  // can't make the check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(answered);  // status waits for the start to finish
  starter.release();
  joiner.join();
  asker.join();
  // Read after both joins of the threads, so the plain string needs no lock.
  EXPECT_EQ(reply, R"({"ok":true,"mesh_ip":"100.64.0.5","mesh_running":true,"mesh_status":"running"})");
}

// The channel itself: bytes in, bytes out, over a real socket.
class MeshServerChannelTest : public MeshServerTest {
 protected:
  // Runs after the base fixture is complete; the server's destructor stops it again, so no
  // TearDown is needed.
  void SetUp() override { ASSERT_TRUE(server.start()); }

  // Connects to the fixture's own server; tests with a second server dial its address themselves.
  std::unique_ptr<platform::LocalConnection> dial() {
    auto c = platform::dialLocal(Context(), server.address());
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  // Reads until `lines` line ends or the end of the stream.
  static std::string readLines(platform::LocalConnection& c, int lines) {
    std::string got;
    char buf[4096];
    // Counts line ends in everything received, since one read may bring several replies or part of
    // one. An empty result therefore means that the stream ended or failed before any byte came.
    while (std::count(got.begin(), got.end(), '\n') < lines) {
      auto n = c.read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  }
};

TEST_F(MeshServerChannelTest, RequestsOnOneConnectionAreAnsweredInOrder) {
  auto c = dial();
  ASSERT_TRUE(c);
  // Three whole requests and the start of a fourth in one write. The second ends in a carriage
  // return and line feed, and the bad third one is answered without ending the connection.
  ASSERT_TRUE(c->writeAll("{\"cmd\":\"ping\"}\n{\"cmd\":\"status\"}\r\nnot json\n{\"cmd\":"));
  EXPECT_EQ(readLines(*c, 3),
            "{\"ok\":true}\n{\"ok\":true,\"mesh_status\":\"off\"}\n{\"ok\":false,\"error\":\"invalid JSON\"}\n");
  ASSERT_TRUE(c->writeAll("\"JOIN\"}\n"));  // the rest of a request split over two writes
  // The unknown command reply names JOIN, which proves that both halves were put together into one
  // line.
  EXPECT_EQ(readLines(*c, 1), "{\"ok\":false,\"error\":\"unknown command: JOIN\"}\n");
}

// Tests both sides of the limit: 65535 bytes before the line feed are served, 65536 end the
// connection.
TEST_F(MeshServerChannelTest, LineLimitIs65535BytesBeforeTheLineFeed) {
  std::string request = R"({"cmd":"ping"})";
  // Trailing spaces are valid JSON white space, so padding changes the length and not the meaning.
  std::string longest = request + std::string(kMaxRequestLine - request.size(), ' ');
  ASSERT_EQ(longest.size(), 65535u);
  auto c = dial();
  // The server reads at most 4096 bytes at a time, so these 65536 bytes take at least 16 reads to
  // collect.
  ASSERT_TRUE(c->writeAll(longest + "\n"));
  EXPECT_EQ(readLines(*c, 1), "{\"ok\":true}\n");

  auto d = dial();
  // One space more than allowed. The valid ping behind it gets no answer either, because the
  // connection ends at the long line.
  ASSERT_TRUE(d->writeAll(longest + " \n{\"cmd\":\"ping\"}\n"));
  EXPECT_EQ(readLines(*d, 1), "");  // closed without a reply
}

TEST_F(MeshServerChannelTest, LastRequestWithoutLineEndIsAnswered) {
  auto c = dial();
  ASSERT_TRUE(c->writeAll(R"({"cmd":"status"})"));
  // Closes only the sending side: the server sees the end of the stream and can still send its
  // reply.
  c->closeWrite();
  EXPECT_EQ(readLines(*c, 2), "{\"ok\":true,\"mesh_status\":\"off\"}\n");  // then the end of the stream
}

TEST_F(MeshServerChannelTest, StopEndsOpenConnections) {
  auto c = dial();
  ASSERT_TRUE(c->writeAll("{\"cmd\":\"ping\"}\n"));
  // Waiting for the reply makes sure that the connection has been accepted and has a running task
  // before stop is called.
  EXPECT_EQ(readLines(*c, 1), "{\"ok\":true}\n");
  server.stop();  // returns although the client keeps its connection open
  EXPECT_EQ(readLines(*c, 1), "");
  // Stopping also removes the socket file.
  EXPECT_FALSE(fileExists(server.address()));
}

// The refusal happens before a serve task exists, so the request is never read; the client just
// sees its connection end.
TEST_F(MeshServerChannelTest, RefusedPeersGetNoReply) {
  MeshServer strict(MeshServerConfig{.address = dir / "strict.sock", .meshStarter = starter, .exitClient = exitClient,
                                     .joinState = joinState,
                                     .allowPeer = [](const platform::PeerCredentials&) { return false; }});
  ASSERT_TRUE(strict.start());
  auto c = platform::dialLocal(Context(), strict.address());
  ASSERT_TRUE(c);
  (void)(*c)->writeAll("{\"cmd\":\"status\"}\n");
  EXPECT_EQ(readLines(**c, 1), "");
}

// Tries the values on both sides of each bound, along with -1 and 65534, which lie outside the
// range too.
TEST(InteractiveUsers, RootAndLoginAccountsOnly) {
  for (int uid : {0, 1000, 1001, 60000}) EXPECT_TRUE(isInteractiveUser({.uid = uid})) << uid;
  for (int uid : {-1, 1, 33, 999, 60001, 65534}) EXPECT_FALSE(isInteractiveUser({.uid = uid})) << uid;
}

}  // namespace
// Any local user can connect: idle connections are closed after a while, and at the cap a
// newcomer ends the oldest connection, so a real caller is always served.
TEST_F(MeshServerChannelTest, IdleAndSurplusConnectionsMakeRoomForRealCallers) {
  // This server and the next keep the default allowPeer, so the test has to run as root or a login
  // account.
  MeshServer quiet(MeshServerConfig{.address = dir / "quiet.sock", .meshStarter = starter, .exitClient = exitClient,
                                    .joinState = joinState, .idleTimeout = std::chrono::milliseconds(300)});
  // Zero switches the idle limit off, so on this server only the cap can end a connection.
  MeshServer capped(MeshServerConfig{.address = dir / "capped.sock", .meshStarter = starter,
                                     .exitClient = exitClient, .joinState = joinState, .maxConnections = 3,
                                     .idleTimeout = Duration::zero()});
  ASSERT_TRUE(quiet.start());
  ASSERT_TRUE(capped.start());
  auto connect = [&](MeshServer& to) {
    auto c = platform::dialLocal(Context(), to.address());
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  };
  // Silent past the idle limit: closed without a reply.
  auto silent = connect(quiet);
  // Nothing is written on this connection, so the read below waits until the server's 300 ms limit
  // ends it.
  ASSERT_TRUE(silent);
  EXPECT_EQ(readLines(*silent, 1), "");

  std::vector<std::unique_ptr<platform::LocalConnection>> open;
  for (int i = 0; i < 3; i++) {
    open.push_back(connect(capped));
    ASSERT_TRUE(open.back());
    ASSERT_TRUE(open.back()->writeAll("{\"cmd\":\"ping\"}\n"));  // answered, so surely accepted
    ASSERT_EQ(readLines(*open.back(), 1), "{\"ok\":true}\n");
  }
  // The fourth connection meets a cap of 3: three are running, the first is cancelled, and the
  // caller is served as the third.
  auto caller = connect(capped);
  ASSERT_TRUE(caller);
  ASSERT_TRUE(caller->writeAll("{\"cmd\":\"status\"}\n"));
  EXPECT_EQ(readLines(*caller, 1), "{\"ok\":true,\"mesh_status\":\"off\"}\n");
  EXPECT_EQ(readLines(*open.front(), 1), "");  // the oldest made room
  // Only one had to go, so the last of the first three still answers.
  ASSERT_TRUE(open.back()->writeAll("{\"cmd\":\"ping\"}\n"));  // the newer ones live on
  EXPECT_EQ(readLines(*open.back(), 1), "{\"ok\":true}\n");
}

}  // namespace cv::service
