#pragma once
// An AI node for tests on 127.0.0.1 with an ephemeral port, in front of a fake Ollama, with a
// validator that knows two tokens ("owner-token" for the owner, "other-token" for someone
// else), fake hardware and a manual clock.
#include <gtest/gtest.h>

#include "ai/server.hpp"
#include "base/manual_clock.hpp"
#include "hosted/test_node.hpp"
#include "platform/fake/fake_hardware.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/temp_dir.hpp"

namespace cv::ai::test {

using RecordingReporter = hosted::test::RecordingReporter<StatusUpdate>;

struct Node : hosted::test::ServingHarness {
  testing::TempDir state;
  testing::FakeOllama ollama;
  ManualClock clock;
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  std::unique_ptr<Server> server;
  // Tokens the validator knows at once are forwarded on the server's event loop; others go
  // through the node's routes.
  bool tokensKnownAtOnce = false;

  Config config() {
    Config c;
    c.userId = "owner";
    c.upstream = ollama.url();
    c.stateDir = state.path();
    c.authValidator = std::make_shared<hosted::test::TokenTable>(
        std::map<std::string, std::string>{{"owner-token", "owner"}, {"other-token", "someone-else"}},
        tokensKnownAtOnce);
    c.statusReporter = reporter;
    c.listenHost = "127.0.0.1";
    c.pinnedPort = 0;
    c.clock = &clock;
    auto hw = std::make_shared<platform::FakeHardware>();
    hw->memory = 16LL << 30;
    hw->cpus = 8;
    hw->gpu = {"RTX 4090", 24LL << 30};
    hw->freeDisk = 100;
    c.hardware = hw;
    c.diskPath = state.path();
    return c;
  }
  std::string certPemPath() const { return state.path() + "/.tls/cert.pem"; }
  void start() { start(config()); }
  void start(Config c) {
    auto s = Server::start(ctx, std::move(c));
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    startServing(server->port(), server->certFingerprint(), [this](const Context&) { return server->serve(); });
  }
  ~Node() { (void)stopServing(); }
  Result<net::Client::Full> call(const std::string& method, const std::string& path, const std::string& auth,
                                 std::string body = "") {
    net::Headers headers;
    if (!auth.empty()) headers.set("Authorization", auth);
    return fetch(method, path, std::move(headers), std::move(body));
  }
};

}  // namespace cv::ai::test
