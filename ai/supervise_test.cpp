#include "ai/supervise.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "testing/temp_dir.hpp"
#include "base/files.hpp"
#include "base/manual_clock.hpp"
#include "base/text.hpp"

namespace cv::ai {
namespace {
using namespace std::chrono_literals;

// A starter whose children exit at once, or run until the test lets them go.
class FakeStarter final : public ProcessStarter {
 public:
  explicit FakeStarter(Clock& clock) : clock_(clock) {}

  struct Child final : ChildProcess {
    FakeStarter* owner;
    bool runs;
    explicit Child(FakeStarter* o, bool r) : owner(o), runs(r) {}
    Status wait() override {
      std::unique_lock lock(owner->mu_);
      owner->cv_.wait(lock, [&] { return !runs || owner->released_ || killed; });
      owner->released_ = false;
      if (killed) return fail("signal: killed");
      return fail("exit status 1");
    }
    void kill() override {
      std::lock_guard lock(owner->mu_);
      killed = true;
      owner->kills++;
      owner->cv_.notify_all();
    }
    int exitCode() const override { return 1; }
    std::string output() const override { return {}; }
    bool killed = false;
  };

  Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec) override {
    std::lock_guard lock(mu_);
    specs.push_back(spec);
    launches.push_back(clock_.now());
    bool runs = nextRuns_;
    nextRuns_ = false;
    cv_.notify_all();
    return std::make_unique<Child>(this, runs);
  }

  bool waitLaunches(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return launches.size() >= n; });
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

  std::vector<ProcessSpec> specs;
  std::vector<TimePoint> launches;
  int kills = 0;

 private:
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool nextRuns_ = false;
  bool released_ = false;
};

// Moves the manual clock one second at a time until the supervisor launches again, and
// gives the pause it waited, in whole seconds.
int secondsUntilNextLaunch(ManualClock& clock, FakeStarter& starter) {
  size_t before = starter.launches.size();
  EXPECT_TRUE(clock.waitForTimers(1));
  for (int s = 1; s <= 120; ++s) {
    clock.advance(1s);
    if (clock.pendingTimers() == 0) {
      EXPECT_TRUE(starter.waitLaunches(before + 1));
      return s;
    }
  }
  return -1;
}

TEST(SuperviseOllama, RelaunchesWithDoublingPauseAndResetsAfterALongRun) {
  ManualClock clock;
  FakeStarter starter(clock);
  Context ctx;
  std::thread supervisor([&] {
    superviseOllama(ctx, "/opt/ollama", "/var/models", {.starter = &starter, .clock = &clock});
  });
  ASSERT_TRUE(starter.waitLaunches(1));

  std::vector<int> pauses;
  for (int i = 0; i < 6; ++i) pauses.push_back(secondsUntilNextLaunch(clock, starter));
  EXPECT_EQ(pauses, (std::vector<int>{2, 4, 8, 16, 32, 32}));

  // The next child runs for a minute: the pause goes back to 1 s, then doubles again.
  starter.nextChildRuns();
  int pause = secondsUntilNextLaunch(clock, starter);
  EXPECT_EQ(pause, 32);
  clock.advance(60s);
  starter.release();
  EXPECT_EQ(secondsUntilNextLaunch(clock, starter), 1);
  EXPECT_EQ(secondsUntilNextLaunch(clock, starter), 2);

  ctx.cancel();
  supervisor.join();
  ASSERT_FALSE(starter.specs.empty());
  EXPECT_EQ(starter.specs[0].argv, (std::vector<std::string>{"/opt/ollama", "serve"}));
  EXPECT_EQ(starter.specs[0].extraEnv,
            (std::vector<std::string>{"OLLAMA_HOST=127.0.0.1:11434", "OLLAMA_MODELS=/var/models"}));
}

TEST(SuperviseOllama, CancelKillsTheRunningChildAndStops) {
  ManualClock clock;
  FakeStarter starter(clock);
  starter.nextChildRuns();
  Context ctx;
  std::thread supervisor([&] { superviseOllama(ctx, "/opt/ollama", "/var/models", {.starter = &starter, .clock = &clock}); });
  ASSERT_TRUE(starter.waitLaunches(1));
  ctx.cancel();
  supervisor.join();
  EXPECT_EQ(starter.kills, 1);
  EXPECT_EQ(starter.launches.size(), 1u);
}

bool processGone(const std::string& pid) {
  // A killed process may linger as a zombie until its new parent reaps it.
  auto stat = readFile("/proc/" + pid + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// The real starter: the script sees "serve" and the two variables, and on cancel it and the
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
  std::thread supervisor([&] { superviseOllama(ctx, script, tmp.path() + "/models"); });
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
  for (int i = 0; i < 500 && !(processGone(fields[3]) && processGone(fields[4])); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processGone(fields[3]));
  EXPECT_TRUE(processGone(fields[4]));
}

TEST(RunCommand, GivesOutputExitCodeAndKillsOnTimeout) {
  auto okRun = runCommand(systemProcessStarter(), Context(), {"sh", "-c", "echo out; echo err >&2; exit 3"}, 5s);
  ASSERT_TRUE(okRun);
  EXPECT_EQ(okRun->exitCode, 3);
  EXPECT_EQ(okRun->output, "out\nerr\n");

  auto missing = runCommand(systemProcessStarter(), Context(), {"cv-no-such-program-here"}, 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec cv-no-such-program-here: No such file or directory");

  auto slow = runCommand(systemProcessStarter(), Context(), {"sleep", "30"}, 200ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(errDeadlineExceeded()));
}

}  // namespace
}  // namespace cv::ai
