#include <fcntl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "platform/linux/child_watch_test_util.hpp"
#include "platform/linux/process_linux.hpp"
#include "platform/linux/reaper_linux.hpp"
#include "testing/temp_dir.hpp"

namespace cv::platform {
namespace {

using child_watch::readPid;
using child_watch::waitGone;
using child_watch::waitNoZombies;

ProcessSpec sh(std::string script) { return ProcessSpec{.argv = {"/bin/sh", "-c", std::move(script)}}; }

Context soon() { return Context().withTimeout(std::chrono::seconds(10)); }

// Reads until `want` bytes arrived or the output ended.
std::string readAtLeast(PipedProcess& p, size_t want) {
  std::string got;
  Context ctx = soon();
  while (got.size() < want) {
    auto piece = p.read(ctx, 4096);
    if (!piece || piece->empty()) break;
    got += *piece;
  }
  return got;
}

std::string readToEnd(PipedProcess& p) { return readAtLeast(p, SIZE_MAX); }

std::set<int> openDescriptors() {
  std::set<int> fds;
  for (int fd = 0; fd < 1024; fd++)
    if (::fcntl(fd, F_GETFD) >= 0) fds.insert(fd);
  return fds;
}

class PipedProcessTest : public ::testing::Test {
 protected:
  LinuxProcessRunner runner;
  testing::TempDir dir;
};

TEST_F(PipedProcessTest, HoldsAConversationLineByLineAndEndsWhenInputCloses) {
  auto cat = runner.startPiped(Context(), ProcessSpec{.argv = {"cat"}});
  ASSERT_TRUE(cat) << cat.error().message();
  auto& p = **cat;
  for (std::string line : {"{\"id\":1}\n", "{\"id\":2}\n"}) {
    ASSERT_TRUE(p.write(soon(), line));
    EXPECT_EQ(readAtLeast(p, line.size()), line);  // answered before the input ends
  }
  std::string big(1 << 20, 'x');  // more than a pipe holds: writes wait for the reader
  std::thread reader([&] { EXPECT_EQ(readToEnd(p).size(), big.size()); });
  ASSERT_TRUE(p.write(soon(), big));
  p.closeInput();
  reader.join();
  auto end = p.wait(soon());
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_TRUE(end->success());
  auto more = p.write(soon(), "late\n");
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().is(errInputClosed()));
}

TEST_F(PipedProcessTest, EachReadAndWriteIsBoundedByItsOwnContext) {
  // A program that neither reads its input nor writes anything.
  auto idle = runner.startPiped(Context(), ProcessSpec{.argv = {"sleep", "30"}});
  ASSERT_TRUE(idle) << idle.error().message();
  auto& p = **idle;

  auto read = p.read(Context().withTimeout(std::chrono::milliseconds(50)), 100);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(errDeadlineExceeded()));

  Context cancelled;
  std::thread canceller([&] {
    // The write below fills the pipe and then waits; cancelling ends that wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelled.cancel();
  });
  auto wrote = p.write(cancelled, std::string(4 << 20, 'x'));
  canceller.join();
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(wrote.error().is(errCanceled()));

  auto waited = p.wait(Context().withTimeout(std::chrono::milliseconds(50)));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(errDeadlineExceeded()));
  EXPECT_EQ(::kill(p.pid(), 0), 0);  // only the calls ended, not the program

  ASSERT_TRUE(p.kill());
  auto killed = p.wait(soon());
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
}

TEST_F(PipedProcessTest, AWriteToAProgramThatStoppedReadingIsAnErrorNotASignal) {
  // It reads ten bytes and exits; before SIGPIPE was ignored this write ended the test run.
  auto quitter = runner.startPiped(Context(), sh("head -c 10 >/dev/null; echo bye"));
  ASSERT_TRUE(quitter) << quitter.error().message();
  auto& p = **quitter;
  // More than the pipe holds: the program ends while this write is under way.
  auto wrote = p.write(soon(), std::string(1 << 20, 'x'));
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(wrote.error().is(errInputClosed()));
  EXPECT_EQ(wrote.error().message(), "write to /bin/sh: broken pipe");
  EXPECT_EQ(readToEnd(p), "bye\n");
  auto end = p.wait(soon());
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->success());
}

TEST_F(PipedProcessTest, StandardErrorIsAlwaysDrainedIntoABoundedTailOrLines) {
  // 4 MiB on standard error before the one line on standard output: unread, it would block.
  auto flood = runner.startPiped(
      Context(), sh("head -c 4194304 /dev/zero | tr '\\0' e >&2; printf 'tail-end' >&2; echo done"),
      PipeOptions{.errorTailBytes = 1000});
  ASSERT_TRUE(flood) << flood.error().message();
  EXPECT_EQ(readToEnd(**flood), "done\n");
  ASSERT_TRUE((*flood)->wait(soon()));
  std::string tail = (*flood)->errorTail();
  EXPECT_EQ(tail.size(), 1000u);
  EXPECT_EQ(tail, std::string(992, 'e') + "tail-end");

  std::mutex mu;
  std::vector<std::string> lines;
  PipeOptions toLines{.errorLines = [&](std::string_view l) {
                        std::lock_guard lock(mu);
                        lines.emplace_back(l);
                      },
                      .errorLineLimit = 8};
  auto chatty = runner.startPiped(Context(), sh("printf 'one\\r\\ntwo\\n0123456789ab\\nlast' >&2"), toLines);
  ASSERT_TRUE(chatty);
  EXPECT_EQ(readToEnd(**chatty), "");
  ASSERT_TRUE((*chatty)->wait(soon()));
  chatty->reset();  // the handle's end flushes the unterminated last line
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "01234567", "89ab", "last"}));
}

TEST_F(PipedProcessTest, TheLifetimeEndingKillsTheWholeGroup) {
  std::string pidFile = dir / "worker.pid";
  Context lifetime;
  auto parent = runner.startPiped(lifetime, sh("sleep 300 & echo $! > " + pidFile + "; echo up; wait"));
  ASSERT_TRUE(parent) << parent.error().message();
  EXPECT_EQ(readAtLeast(**parent, 3), "up\n");
  pid_t worker = readPid(pidFile);
  ASSERT_GT(worker, 0);
  lifetime.cancel();
  auto end = (*parent)->wait(soon());
  ASSERT_TRUE(end);
  EXPECT_EQ(end->signal, SIGKILL);
  EXPECT_TRUE(waitGone(worker));
  EXPECT_EQ(readToEnd(**parent), "");

  Context ended;
  ended.cancel();
  auto never = runner.startPiped(ended, sh("echo ran > " + dir / "ran"));
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().is(errCanceled()));
}

TEST_F(PipedProcessTest, NoProgramIsLeftAZombieHoweverItEnds) {
  ASSERT_EQ(waitNoZombies(), 0);
  {
    // Ends on its own and is never waited for.
    auto finished = runner.startPiped(Context(), sh("exit 3"));
    ASSERT_TRUE(finished);
    EXPECT_EQ(readToEnd(**finished), "");
    // Still running when its handle goes.
    auto running = runner.startPiped(Context(), ProcessSpec{.argv = {"cat"}});
    ASSERT_TRUE(running);
    ASSERT_TRUE((*running)->write(soon(), "x"));
    // Killed, then dropped.
    auto killed = runner.startPiped(Context(), ProcessSpec{.argv = {"sleep", "30"}});
    ASSERT_TRUE(killed);
    ASSERT_TRUE((*killed)->kill());
    EXPECT_TRUE(waitGone((*killed)->pid()));
  }
  EXPECT_EQ(child_watch::zombieChildren(), 0);  // a dropped piped handle reaps at once

  // Handles of start() dropped while the programs run: collected when they end.
  for (const char* script : {"exit 0", "sleep 0.2"}) {
    auto dropped = runner.start(sh(script));
    ASSERT_TRUE(dropped);
  }
  EXPECT_EQ(waitNoZombies(), 0);
  for (int i = 0; i < 500 && linux_process::pendingReaps() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(linux_process::pendingReaps(), 0u);
}

TEST_F(PipedProcessTest, DescriptorsAreCloseOnExecAndTheProgramGetsOnlyItsThree) {
  auto before = openDescriptors();
  auto lister = runner.startPiped(Context(), sh("ls /proc/$$/fd"));
  ASSERT_TRUE(lister) << lister.error().message();
  for (int fd : openDescriptors()) {
    if (before.count(fd)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << fd << " would leak into programs";
  }
  EXPECT_EQ(readToEnd(**lister), "0\n1\n2\n");
  ASSERT_TRUE((*lister)->wait(soon()));
}

}  // namespace
}  // namespace cv::platform
