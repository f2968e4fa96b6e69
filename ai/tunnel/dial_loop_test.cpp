/*
 * Runs the dial loop on a thread of its own against scripted dial results and a manual clock, so
 * minute-long back-offs take no real minute. A test reads a log line, which the loop writes before
 * it starts to wait, then lets that delay pass so that the next dial takes the next script entry.
 * Reading and passing therefore alternate. The log queue and the dial record are shared by both
 * threads, each under its own mutex.
 */
#include "ai/tunnel/dial_loop.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/manual_clock.hpp"
#include "base/text.hpp"
#include "testing/memory_pipe.hpp"
#include "ai/tunnel/tunnel_test_util.hpp"

namespace cv::tunnel {
namespace {

// Log lines as they come, waited for with a bound.
class Lines {
 public:
  LogFn fn() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // The ten seconds are real time, not the manual clock's; nullopt means that no line came within
  // them.
  std::optional<std::string> next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !lines_.empty(); })) return std::nullopt;
    std::string l = lines_.front();
    lines_.pop_front();
    return l;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};

// Dials answered from a script: a status (0: a network failure) or a connection.
struct ScriptedDials {
  std::mutex mu;
  std::deque<int> statuses;  // -1: connect
  std::vector<net::Headers> seen;
  std::unique_ptr<net::ByteStream> far;  // the endpoint's end of the last connection

  Dialer dialer() {
    return [this](const Context&, const std::string&, const net::Headers& h)
               -> std::expected<std::unique_ptr<net::ByteStream>, DialError> {
      std::lock_guard lock(mu);
      seen.push_back(h);
      // A used-up script goes on as network failures, so `Loop({})` fails every dial, and a script
      // need not cover dials made after a test's last check.
      int s = statuses.empty() ? 0 : statuses.front();
      if (!statuses.empty()) statuses.pop_front();
      if (s == -1) {
        auto pipe = cv::testing::memoryPipe();
        // Kept so that the test can close it and thereby drop the tunnel.
        far = std::move(pipe.b);
        return std::move(pipe.a);
      }
      if (s == 0) return std::unexpected(DialError{Error("connection refused"), 0});
      return std::unexpected(DialError{Error("bad handshake (status " + std::to_string(s) + ")"), s});
    };
  }
};

// Owns everything the loop's thread touches. The thread starts last, once the script and options
// are set, and is joined before the members it uses are destroyed.
struct Loop {
  ManualClock clock;
  ScriptedDials dials;
  Lines lines;
  Context ctx;
  std::thread thread;
  explicit Loop(std::deque<int> script) {
    dials.statuses = std::move(script);
    DialLoopOptions o;
    o.clock = &clock;
    o.dial = dials.dialer();
    o.serve = testing::quietServe();
    // The options are a local of the constructor, so the thread takes a copy.
    thread = std::thread([this, o] {
      dialLoop(ctx, "wss://tunnel.example/t", "tok", "dev-1", testing::fixedTarget("http://127.0.0.1:1"), lines.fn(), o);
    });
  }
  ~Loop() {
    // Must come before the join, because the loop returns only after its context has ended.
    ctx.cancel();
    thread.join();
  }
  // The loop waits `d` now; let it pass.
  void pass(Duration d) {
    // The loop logs before it sleeps, so a test can get here before the timer exists. Advancing
    // the clock that early would be lost, and the loop would then wait for the full delay.
    ASSERT_TRUE(clock.waitForTimerDue(d));
    clock.advance(d);
  }
};

TEST(TunnelDialLoop, PlainFailuresBackOffUpToAMinute) {
  Loop loop({});  // every dial fails
  // After 32 s the doubling gives 64 s, which is cut to 60 s; the second 60 shows that the cap
  // holds.
  for (int secs : {1, 2, 4, 8, 16, 32, 60, 60}) {
    auto line = loop.lines.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "[tunnel] dial failed: connection refused — retrying in " + goDuration(std::chrono::seconds(secs)));
    loop.pass(std::chrono::seconds(secs));
  }
  // The last pass lets the loop dial once more, so it may be adding to `seen` at this moment.
  std::lock_guard lock(loop.dials.mu);
  EXPECT_EQ(loop.dials.seen[0].get("Authorization"), "Bearer tok");
  EXPECT_EQ(loop.dials.seen[0].get("X-CV-Device-Id"), "dev-1");
}

TEST(TunnelDialLoop, RefusedTokenWaitsAMinuteAndOtherRefusalsBackOff) {
  Loop loop({403, 401, 404, 0});
  const std::pair<std::string, int> want[] = {
      {"[tunnel] dial rejected (HTTP 403) — retrying in 1m0s", 60},
      {"[tunnel] dial rejected (HTTP 401) — retrying in 1m0s", 60},
      // The rejected branch doubled the delay too: 1 s, 2 s, now 4 s.
      {"[tunnel] dial failed: tunnel dial (HTTP 404): bad handshake (status 404) — retrying in 4s", 4},
      {"[tunnel] dial failed: connection refused — retrying in 8s", 8},
  };
  for (const auto& [text, secs] : want) {
    auto line = loop.lines.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, text);
    loop.pass(std::chrono::seconds(secs));
  }
}

TEST(TunnelDialLoop, DroppedTunnelReconnectsAfterASecondWithTheDelayReset) {
  // The two failures wait 1 s and 2 s and leave the delay at 4 s. After the connection drops, the
  // last failure must say 1 s again, which shows the reset.
  Loop loop({0, 0, -1, 0});
  EXPECT_EQ(*loop.lines.next(), "[tunnel] dial failed: connection refused — retrying in 1s");
  loop.pass(std::chrono::seconds(1));
  EXPECT_EQ(*loop.lines.next(), "[tunnel] dial failed: connection refused — retrying in 2s");
  loop.pass(std::chrono::seconds(2));
  EXPECT_EQ(*loop.lines.next(), "[tunnel] connected to wss://tunnel.example/t");
  {
    std::lock_guard lock(loop.dials.mu);
    loop.dials.far->close();  // the endpoint goes away
  }
  auto line = loop.lines.next();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("[tunnel] disconnected: yamux: ")) << *line;
  EXPECT_TRUE(line->ends_with(" — reconnecting")) << *line;
  loop.pass(std::chrono::seconds(1));
  EXPECT_EQ(*loop.lines.next(), "[tunnel] dial failed: connection refused — retrying in 1s");
}

TEST(TunnelDialLoop, CancellingEndsItWhileWaitingAndWhileConnected) {
  for (int connect : {0, -1}) {
    auto loop = std::make_unique<Loop>(std::deque<int>{connect});
    // The first line shows that the dial is over: the loop is then about to wait (0) or about to
    // serve (-1).
    ASSERT_TRUE(loop->lines.next());
    std::unique_ptr<net::ByteStream> far;
    if (connect == -1) {
      std::lock_guard lock(loop->dials.mu);
      // Taken out of the loop so that this end outlives it and can still be read afterwards.
      far = std::move(loop->dials.far);
    }
    loop.reset();  // cancels and joins, without the clock moving
    if (far) {
      // The session was closed: its connection ends after the bytes already sent.
      char buf[4096];
      Result<size_t> n;
      do n = far->read(buf, sizeof buf);
      while (n && *n > 0);
      EXPECT_TRUE(!n || *n == 0);
    }
  }
}

}  // namespace
}  // namespace cv::tunnel
