// The managers' lifecycle against plans whose runs the test controls: what starts,
// restarts and stops, the exact log lines, and runs that end by themselves.
#include "features/feature_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "testing/captured_log.hpp"
#include "testing/eventually.hpp"

namespace cv::features {
namespace {

using namespace std::chrono_literals;
using Block = mesh::MeshMyGatewayBlock;

// Runs the test can watch: how many started, how many are live, and a way to make the
// next one end by itself with an error.
struct Runs {
  std::atomic<int> started{0}, live{0}, failuresReported{0};
  std::atomic<bool> failNext{false};  // the next run fails by itself once `release` is set
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  FeatureManager<Block>::Planner planner() {
    return [this](const std::optional<Block>& b, const mesh::FeatureContext& f) -> std::optional<RunPlan> {
      if (!b || !b->enabled) return std::nullopt;
      return RunPlan{.compared = {b->userId, f.token},
                     .run = [this](const Context& ctx) -> Status {
                       ++started;
                       ++live;
                       if (failNext.exchange(false)) {
                         released.wait();
                         --live;
                         return fail("listen: address in use");
                       }
                       ctx.wait();
                       --live;
                       return {};
                     },
                     .startLine = "[x] toggle on — mesh_ip=" + f.meshIp,
                     .reportFailure = [this](const Error&) { ++failuresReported; }};
    };
  }
};

Block on(std::string user) {
  Block b;
  b.enabled = true;
  b.deviceId = "d1";
  b.userId = std::move(user);
  return b;
}
Block off() { return Block{}; }
mesh::FeatureContext reg(std::string token) { return {"100.64.0.5", "https://control", std::move(token)}; }

FeatureLines lines() {
  return {.tag = "x", .restartLine = "[x] config changed — restarting", .stopLine = "[x] toggle off — stopping"};
}

using cv::testing::eventually;

TEST(FeatureManager, StartsRestartsAndStopsByTheComparedFieldsWithTheirLines) {
  testing::CapturedLog log;
  Runs runs;
  FeatureManager<Block> manager(lines(), runs.planner());
  Context ctx;
  struct Step {
    std::optional<Block> block;
    std::string token;
    int started, live;
    std::vector<std::string> newLines;
  };
  const std::vector<Step> steps = {
      {std::nullopt, "t1", 0, 0, {}},                                  // nothing ran: nothing to say
      {on("u1"), "t1", 1, 1, {"[x] toggle on — mesh_ip=100.64.0.5"}},  // start
      {on("u1"), "t1", 1, 1, {}},                                      // unchanged: no-op, no line
      {on("u1"), "t2", 2, 1, {"[x] config changed — restarting", "[x] toggle on — mesh_ip=100.64.0.5"}},
      {off(), "t2", 2, 0, {"[x] toggle off — stopping"}},
      {std::nullopt, "t2", 2, 0, {}},  // already stopped
  };
  size_t seen = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    ASSERT_TRUE(manager.apply(ctx, s.block, reg(s.token))) << i;
    EXPECT_TRUE(eventually([&] { return runs.started == s.started && runs.live == s.live; }))
        << "step " << i << ": started " << runs.started << ", live " << runs.live;
    auto all = log.lines();
    std::vector<std::string> fresh;
    for (size_t j = seen; j < all.size(); ++j) fresh.push_back(all[j].substr(all[j].find("[x]")));
    seen = all.size();
    EXPECT_EQ(fresh, s.newLines) << "step " << i;
  }
}

TEST(FeatureManager, ARunThatFailsByItselfIsLoggedReportedOnceAndStartedByTheNextApply) {
  testing::CapturedLog log;
  Runs runs;
  FeatureManager<Block> manager(lines(), runs.planner());
  Context ctx;
  runs.failNext = true;
  ASSERT_TRUE(manager.apply(ctx, on("u1"), reg("t1")));
  ASSERT_TRUE(eventually([&] { return runs.started == 1; }));
  EXPECT_TRUE(manager.running());
  runs.release.set_value();
  ASSERT_TRUE(eventually([&] { return !manager.running(); }));
  EXPECT_EQ(log.count("[x] run: listen: address in use"), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(runs.failuresReported, 1);

  ASSERT_TRUE(manager.apply(ctx, on("u1"), reg("t1")));  // the same block starts it again
  EXPECT_TRUE(eventually([&] { return runs.started == 2 && runs.live == 1; }));
  EXPECT_EQ(log.count("[x] toggle on — mesh_ip=100.64.0.5"), 2u);
  EXPECT_EQ(runs.failuresReported, 1);
}

}  // namespace
}  // namespace cv::features
