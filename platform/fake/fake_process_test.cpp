/*
 * Checks the piped side of the fake runner by holding a whole conversation with it, then by ending
 * one through its lifetime context. Contexts with timeouts bound the waits, so a missing answer
 * shows up as a failed expectation.
 */
#include "platform/fake/fake_process.hpp"

#include <gtest/gtest.h>

namespace cv::platform {
namespace {

TEST(FakePipedProcess, AnswersWholeLinesAndEndsAsScripted) {
  FakeProcessRunner runner;
  std::vector<std::string> heard;
  runner.onPiped({"mcp-server"}, {.greeting = "ready\n",
                                  .reply = [&](const std::string& line) {
                                    heard.push_back(line);
                                    return "echo " + line + "\n";
                                  },
                                  .exitCode = 4});
  Context ctx = Context().withTimeout(std::chrono::seconds(10));
  auto p = runner.startPiped(Context(), ProcessSpec{.argv = {"mcp-server", "--stdio"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(*(*p)->read(ctx, 100), "ready\n");
  ASSERT_TRUE((*p)->write(ctx, "a\nb"));  // "b" waits for its line end
  // The answer "echo a\n" is cut at 3 bytes, and the rest stays queued for the next read.
  EXPECT_EQ(*(*p)->read(ctx, 3), "ech");
  EXPECT_EQ(*(*p)->read(ctx, 100), "o a\n");
  ASSERT_TRUE((*p)->write(ctx, "\n"));
  EXPECT_EQ(*(*p)->read(ctx, 100), "echo b\n");
  EXPECT_EQ(heard, (std::vector<std::string>{"a", "b"}));

  // The program is still running and has nothing to say, so the deadline is what ends this read.
  auto idle = (*p)->read(Context().withTimeout(std::chrono::milliseconds(20)), 100);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().is(errDeadlineExceeded()));

  (*p)->closeInput();
  // An empty piece without an error marks the end of the output.
  EXPECT_EQ(*(*p)->read(ctx, 100), "");
  EXPECT_EQ((*p)->wait(ctx)->exitCode, 4);
  EXPECT_TRUE((*p)->write(ctx, "x\n").error().is(errInputClosed()));
}

TEST(FakePipedProcess, TheLifetimeEndingKillsIt) {
  FakeProcessRunner runner;
  // With an empty script it neither greets nor answers, and it does not end by itself.
  runner.onPiped({"server"}, {});
  Context lifetime;
  auto p = runner.startPiped(lifetime, ProcessSpec{.argv = {"server"}});
  ASSERT_TRUE(p);
  lifetime.cancel();
  auto end = (*p)->wait(Context().withTimeout(std::chrono::seconds(10)));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->signal, 9);
  EXPECT_EQ(runner.killed(), std::vector<int>{(*p)->pid()});
}

}  // namespace
}  // namespace cv::platform
