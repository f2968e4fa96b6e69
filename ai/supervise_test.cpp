#include "ai/supervise.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/manual_clock.hpp"
#include "base/text.hpp"
#include "platform/linux/process_linux.hpp"
#include "testing/temp_dir.hpp"

namespace cv::ai {
namespace {
using namespace std::chrono_literals;

// A runner whose children exit at once, or run until the test lets them go or they are killed.
class FakeRunner final : public platform::ProcessRunner {
 public:
  explicit FakeRunner(Clock& clock) : clock_(clock) {}

  struct Child final : platform::ChildProcess {
    FakeRunner* owner;
    int id;
    bool runs;
    bool killed = false;
    Child(FakeRunner* o, int i, bool r) : owner(o), id(i), runs(r) {}
    int pid() const override { return id; }
    Result<platform::ProcessResult> wait(const Context& ctx) override {
      CancelHook wake = ctx.onCancel([o = owner] {
        std::lock_guard lock(o->mu_);
        o->cv_.notify_all();
      });
      std::unique_lock lock(owner->mu_);
      if (!owner->cv_.wait_for(lock, 30s, [&] { return !runs || owner->released_ || killed || ctx.done(); }))
        return fail("fake child never ended");
      if (killed) {
        owner->reapedAfterKill++;
        return platform::ProcessResult{.exitCode = -1, .signal = SIGKILL};
      }
      if (ctx.done()) return fail(ctx.err());
      if (runs) owner->released_ = false;
      return platform::ProcessResult{.exitCode = 1};
    }
    Status kill() override {
      std::lock_guard lock(owner->mu_);
      killed = true;
      owner->kills++;
      owner->cv_.notify_all();
      return ok();
    }
  };

  Result<platform::ProcessResult> run(const Context&, const platform::ProcessSpec& spec) override {
    ADD_FAILURE() << "the supervisor ran " << platform::describeArgv(spec.argv) << " to its end";
    return fail("not expected");
  }

  // Holds the supervisor here until the test has seen the launch, so that the supervisor
  // cannot start its next pause while the test is still telling whether the last one ended.
  Result<std::unique_ptr<platform::ChildProcess>> start(const platform::ProcessSpec& spec) override {
    std::unique_lock lock(mu_);
    specs.push_back(spec);
    launches.push_back(clock_.now());
    bool runs = nextRuns_;
    nextRuns_ = false;
    cv_.notify_all();
    if (!cv_.wait_for(lock, 10s, [&] { return seen_ >= launches.size(); })) return fail("launch never seen");
    return std::unique_ptr<platform::ChildProcess>(std::make_unique<Child>(this, static_cast<int>(launches.size()), runs));
  }
  Result<std::unique_ptr<platform::PipedProcess>> startPiped(const Context&, const platform::ProcessSpec& spec,
                                                             platform::PipeOptions) override {
    ADD_FAILURE() << "the supervisor never pipes: " << platform::describeArgv(spec.argv);
    return fail("not scripted");
  }

  // Waits until the supervisor has launched `n` times and lets it go on.
  bool waitLaunches(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return launches.size() >= n; })) return false;
    seen_ = std::max(seen_, n);
    cv_.notify_all();
    return true;
  }
  size_t launchCount() {
    std::lock_guard lock(mu_);
    return launches.size();
  }
  void nextChildRuns() {
    std::lock_guard lock(mu_);
    nextRuns_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<platform::ProcessSpec> specs;
  std::vector<TimePoint> launches;
  int kills = 0;
  int reapedAfterKill = 0;

 private:
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool nextRuns_ = false;
  bool released_ = false;
  size_t seen_ = 0;
};

// Moves the manual clock one second at a time until the supervisor launches again, and
// gives the pause it waited, in whole seconds. The supervisor's pause is the only timer, and
// the runner holds each launch until it is seen, so no pending timer means the pause ended.
int secondsUntilNextLaunch(ManualClock& clock, FakeRunner& runner) {
  size_t before = runner.launchCount();
  EXPECT_TRUE(clock.waitForTimers(1));
  for (int s = 1; s <= 120; ++s) {
    clock.advance(1s);
    if (clock.pendingTimers() == 0) {
      EXPECT_TRUE(runner.waitLaunches(before + 1));
      return s;
    }
  }
  return -1;
}

TEST(SuperviseOllama, RelaunchesWithDoublingPauseAndResetsAfterALongRun) {
  ManualClock clock;
  FakeRunner runner(clock);
  Context ctx;
  std::thread supervisor([&] {
    superviseOllama(ctx, runner, "/opt/ollama", "/var/models", {.clock = &clock});
  });
  ASSERT_TRUE(runner.waitLaunches(1));

  std::vector<int> pauses;
  for (int i = 0; i < 6; ++i) pauses.push_back(secondsUntilNextLaunch(clock, runner));
  EXPECT_EQ(pauses, (std::vector<int>{2, 4, 8, 16, 32, 32}));

  // The next child runs for a minute: the pause goes back to 1 s, then doubles again.
  runner.nextChildRuns();
  int pause = secondsUntilNextLaunch(clock, runner);
  EXPECT_EQ(pause, 32);
  clock.advance(60s);
  runner.release();
  EXPECT_EQ(secondsUntilNextLaunch(clock, runner), 1);
  EXPECT_EQ(secondsUntilNextLaunch(clock, runner), 2);

  ctx.cancel();
  supervisor.join();
  ASSERT_FALSE(runner.specs.empty());
  EXPECT_EQ(runner.specs[0].argv, (std::vector<std::string>{"/opt/ollama", "serve"}));
  EXPECT_EQ(runner.specs[0].env, (std::vector<std::pair<std::string, std::string>>{
                                    {"OLLAMA_HOST", "127.0.0.1:11434"}, {"OLLAMA_MODELS", "/var/models"}}));
  EXPECT_TRUE(runner.specs[0].endGroupWithProgram);
}

TEST(SuperviseOllama, CancelKillsTheRunningChildAndStops) {
  ManualClock clock;
  FakeRunner runner(clock);
  runner.nextChildRuns();
  Context ctx;
  std::thread supervisor([&] { superviseOllama(ctx, runner, "/opt/ollama", "/var/models", {.clock = &clock}); });
  ASSERT_TRUE(runner.waitLaunches(1));
  ctx.cancel();
  supervisor.join();
  EXPECT_EQ(runner.kills, 1);
  EXPECT_EQ(runner.reapedAfterKill, 1);
  EXPECT_EQ(runner.launches.size(), 1u);
}

bool processGone(const std::string& pid) {
  // A killed process may linger as a zombie until its new parent reaps it.
  auto stat = readFile("/proc/" + pid + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// The real runner: the script sees "serve" and the two variables, and on cancel it and the
// process it started are killed.
TEST(SuperviseOllama, RealProcessGetsArgvAndEnvAndIsKilledWithItsChildren) {
  testing::TempDir tmp;
  std::string script = tmp.path() + "/ollama";
  std::string record = tmp.path() + "/record";
  ASSERT_TRUE(writeFile(script,
                        "#!/bin/sh\n"
                        "sleep 300 &\n"
                        "echo \"$1 $OLLAMA_HOST $OLLAMA_MODELS $$ $!\" > " + record + ".tmp\n"
                        "mv " + record + ".tmp " + record + "\n"
                        "wait\n",
                        0755));
  Context ctx;
  platform::LinuxProcessRunner runner;
  std::thread supervisor([&] { superviseOllama(ctx, runner, script, tmp.path() + "/models"); });
  for (int i = 0; i < 1000 && !fileExists(record); ++i) std::this_thread::sleep_for(10ms);
  auto line = readFile(record);
  ASSERT_TRUE(line);
  auto fields = split(std::string(trimSpace(*line)), ' ');
  ASSERT_EQ(fields.size(), 5u) << *line;
  EXPECT_EQ(fields[0], "serve");
  EXPECT_EQ(fields[1], "127.0.0.1:11434");
  EXPECT_EQ(fields[2], tmp.path() + "/models");
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() + "/models"));

  ctx.cancel();
  supervisor.join();
  EXPECT_FALSE(std::filesystem::exists("/proc/" + fields[3])) << "the killed child was not reaped";
  for (int i = 0; i < 500 && !(processGone(fields[3]) && processGone(fields[4])); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processGone(fields[3]));
  EXPECT_TRUE(processGone(fields[4]));
}

}  // namespace
}  // namespace cv::ai
