/*
 * Runs real shell scripts and small tools through the runner and checks the output, exit status
 * and errors that come back. Several scripts leave a background sleep and write its pid to a file
 * in the temp folder. The tests read that pid to find out whether the sleep outlived the program
 * that started it.
 */
#include "platform/linux/process_linux.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "platform/linux/child_watch_test_util.hpp"
#include "testing/temp_dir.hpp"

namespace cv::platform {

using testing::TempDir;
using child_watch::readPid;
using child_watch::waitGone;
namespace {

ProcessSpec sh(std::string script) { return ProcessSpec{.argv = {"/bin/sh", "-c", std::move(script)}}; }

class ProcessRunnerTest : public ::testing::Test {
 protected:
  LinuxProcessRunner runner;
  TempDir dir;
};

TEST_F(ProcessRunnerTest, CapturesBothStreamsAndTheExitStatus) {
  auto r = runner.run(Context(), sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 3);
  // Both streams share one pipe, so the text arrives in the order it was written.
  EXPECT_EQ(r->output, "out\nerr\n");
  // A non-zero exit still counts as a successful run(); status() is what turns it into an error.
  ASSERT_FALSE(r->status());
  EXPECT_EQ(r->status().error().message(), "exit status 3");

  auto good = runner.run(Context(), sh("printf ok"));
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->success());
  EXPECT_TRUE(good->status());
  EXPECT_EQ(good->output, "ok");
}

TEST_F(ProcessRunnerTest, PassesInputWorkingFolderAndEnvironment) {
  std::string big(1 << 20, 'x');  // larger than a pipe buffer: input and output must interleave
  auto r = runner.run(Context(), ProcessSpec{.argv = {"wc", "-c"}, .stdinText = big});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::stol(r->output), 1 << 20);

  // cat ends when its input ends, so this also checks that run() closes the pipe after the last
  // byte.
  auto echo = runner.run(Context(), ProcessSpec{.argv = {"cat"}, .stdinText = "line one\nline two\n"});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->output, "line one\nline two\n");

  ::setenv("CV_PROCESS_TEST_KEPT", "inherited", 1);
  // Two variables come from the spec and one from this process, which shows that env adds to the
  // inherited environment and does not replace it.
  auto env = runner.run(Context(), ProcessSpec{.argv = {"/bin/sh", "-c", "pwd; echo $CV_X $HOME_X $CV_PROCESS_TEST_KEPT"},
                                               .workingDir = dir.path(),
                                               .env = {{"CV_X", "set"}, {"HOME_X", "two words"}}});
  ASSERT_TRUE(env);
  // pwd prints the resolved folder, so links in the temp path are resolved before comparing.
  EXPECT_EQ(env->output, std::filesystem::canonical(dir.path()).string() + "\nset two words inherited\n");
}

TEST_F(ProcessRunnerTest, StartFailureIsToldApartFromAFailedRun) {
  struct Case {
    ProcessSpec spec;
    std::string message;
  };
  // In each case the command never gets to run, so run() must return an error marked
  // errStartFailed and not a result with an exit code.
  std::vector<Case> cases = {
      {{.argv = {"cv-no-such-program"}}, "exec: \"cv-no-such-program\": executable file not found in $PATH"},
      {{.argv = {"/nonexistent/prog"}}, "exec: \"/nonexistent/prog\": no such file or directory"},
      {{.argv = {"true"}, .workingDir = "/nonexistent-dir"}, "chdir /nonexistent-dir: No such file or directory"},
      {{.argv = {}}, "exec: no command"},
  };
  // Mode 0600 has no execute bit: the file is found but cannot be run.
  std::string notExecutable = dir / "data.txt";
  ASSERT_TRUE(writeFile(notExecutable, "#!/bin/sh\n", 0600));
  cases.push_back({{.argv = {notExecutable}}, "exec: \"" + notExecutable + "\": permission denied"});
  for (const auto& c : cases) {
    auto r = runner.run(Context(), c.spec);
    ASSERT_FALSE(r) << describeArgv(c.spec.argv);
    EXPECT_TRUE(r.error().is(errStartFailed()));
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The contrast to the cases above: this program did start, so its failure is in the result.
  auto failed = runner.run(Context(), sh("exit 1"));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success());
}

TEST_F(ProcessRunnerTest, EndingContextKillsTheProgramAndWhatItStarted) {
  std::string pidFile = dir / "child.pid";
  // 200 ms against a sleep of 30 s, so the deadline is what ends the run.
  Context ctx = Context().withTimeout(std::chrono::milliseconds(200));
  // The background sleep shares the program's process group and keeps the output pipe open.
  auto r = runner.run(ctx, sh("sleep 30 & echo $! > " + pidFile + "; wait"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errDeadlineExceeded()));
  // This is the pid of the sleep, not of the shell that was started; its end shows that the kill
  // reached the whole process group.
  pid_t grandchild = readPid(pidFile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(waitGone(grandchild));

  Context cancelled;
  cancelled.cancel();
  // The context is over before the call, so run() returns without spawning; the file that was not
  // created proves it.
  auto never = runner.run(cancelled, sh("echo should not run > " + dir / "ran"));
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().is(errCanceled()));
  EXPECT_FALSE(fileExists(dir / "ran"));
}

TEST_F(ProcessRunnerTest, ReturnsWhenTheProgramExitsEvenIfItLeftAWriterBehind) {
  std::string pidFile = dir / "left.pid";
  // The deadline is far beyond the drain time and far below the leftover's life.
  Context ctx = Context().withTimeout(std::chrono::seconds(10));
  // The shell exits at once, but the sleep holds the write end of the pipe, so the output never
  // ends by itself. run() has to give up after its drain time, 500 ms by default.
  auto r = runner.run(ctx, sh("sleep 30 & echo $! > " + pidFile + "; echo started"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "started\n");
  pid_t leftover = readPid(pidFile);
  ASSERT_GT(leftover, 0);
  ::kill(leftover, SIGKILL);
}

TEST_F(ProcessRunnerTest, WhatAStartedProgramLeftInItsGroupEndsWithItOnlyWhenAsked) {
  // The same script runs both ways: the shell exits at once and leaves a sleep in its group, so
  // only the flag decides what becomes of it.
  for (bool endGroup : {false, true}) {
    SCOPED_TRACE(endGroup ? "group ends with the program" : "group left alone");
    std::string pidFile = dir / ("worker-" + std::to_string(endGroup) + ".pid");
    auto child = runner.start(ProcessSpec{.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > " + pidFile},
                                          .endGroupWithProgram = endGroup});
    ASSERT_TRUE(child) << child.error().message();
    auto done = (*child)->wait(Context().withTimeout(std::chrono::seconds(10)));
    ASSERT_TRUE(done) << done.error().message();
    pid_t worker = readPid(pidFile);
    ASSERT_GT(worker, 0);
    if (endGroup) {
      EXPECT_TRUE(waitGone(worker));
    } else {
      // Signal 0 sends nothing and just tests that the process exists. The sleep is then killed so
      // it does not outlast the test.
      EXPECT_EQ(::kill(worker, 0), 0);
      ::kill(worker, SIGKILL);
    }
  }
}

TEST_F(ProcessRunnerTest, DetachedStartCanBeWaitedForKilledAndLeavesNoZombie) {
  std::string log = dir / "out.log";
  auto quick = runner.start(ProcessSpec{.argv = {"/bin/sh", "-c", "echo hi; echo there >&2; exit 7"}, .outputFile = log});
  ASSERT_TRUE(quick) << quick.error().message();
  auto done = (*quick)->wait(Context().withTimeout(std::chrono::seconds(10)));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->exitCode, 7);
  // One file receives both streams, in the order they were written.
  EXPECT_EQ(readFile(log).value_or(""), "hi\nthere\n");
  errno = 0;
  EXPECT_EQ(::waitpid((*quick)->pid(), nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);

  auto sleeper = runner.start(ProcessSpec{.argv = {"sleep", "30"}});
  ASSERT_TRUE(sleeper);
  Context stopWaiting = Context().withTimeout(std::chrono::milliseconds(100));
  auto waited = (*sleeper)->wait(stopWaiting);
  ASSERT_FALSE(waited);  // the wait ended, the program did not
  EXPECT_TRUE(waited.error().is(errDeadlineExceeded()));
  EXPECT_EQ(::kill((*sleeper)->pid(), 0), 0);
  ASSERT_TRUE((*sleeper)->kill());
  // A wait that timed out leaves the handle usable, so a second wait can still collect the
  // program.
  auto killed = (*sleeper)->wait(Context().withTimeout(std::chrono::seconds(10)));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_EQ(killed->status().error().message(), "signal: killed");

  // A dropped handle: the program finishes on its own and is still collected.
  pid_t pid;
  {
    // Nobody waits for this one: the handle is destroyed at the end of the block, and its
    // destructor passes the program on to be collected.
    auto dropped = runner.start(ProcessSpec{.argv = {"/bin/sh", "-c", "exit 0"}});
    ASSERT_TRUE(dropped);
    pid = (*dropped)->pid();
  }
  bool reaped = false;
  // Collection may happen on another thread, so the check repeats for up to 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && !reaped; i++) {
    reaped = ::kill(pid, 0) != 0 && errno == ESRCH;  // a zombie would still answer
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reaped);
}

}  // namespace
}  // namespace cv::platform
