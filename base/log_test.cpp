/*
 * Reads back logged lines through a sink that copies them into the fixture, while the normal
 * output goes to /dev/null. The logger is shared by the process, so TearDown resets the sink, file
 * and style before another test runs.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace cv {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      // The line is copied because the view points into a string that is local to write().
      lines.emplace_back(line);
    });
    log::setFile(std::fopen("/dev/null", "w"));
  }
  void TearDown() override {
    // The sink holds `this`, so it must be removed before the fixture is destroyed.
    log::setSink(nullptr);
    log::setFile(nullptr);
    log::setStyle(log::Style::Service);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(LogTest, ServiceAndTrayLineFormats) {
  CV_LOG("[mesh] joined {}", "100.64.0.2");
  log::setStyle(log::Style::Tray);
  // The Error goes through its fmt formatter, which prints just the message.
  CV_LOG("[tray] {}", Error("boom"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:\d+: \[mesh\] joined 100\.64\.0\.2)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} log_test\.cpp:\d+: \[tray\] boom)")))
      << lines[1];
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      // Each thread repeats its own letter, so a line mixed from two threads would not match the
      // pattern below.
      for (int i = 0; i < 200; i++) CV_LOG("[test] thread={} i={} {}", t, i, std::string(100, 'a' + t));
    });
  for (auto& th : threads) th.join();
  // Four threads times 200 lines. They have all been joined, so `lines` can be read without the
  // lock.
  ASSERT_EQ(lines.size(), 800u);
  std::regex whole(R"(.*: \[test\] thread=(\d) i=\d+ (a+|b+|c+|d+))");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, whole)) << l;
}

}  // namespace
}  // namespace cv
