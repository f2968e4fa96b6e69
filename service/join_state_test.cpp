/*
 * Exercises the join state store on real files in a temporary directory, with a clock the tests
 * move by hand and diagnostics collected in a vector. Some tests write through the store and
 * inspect the file; others plant file contents directly and check what the store makes of them.
 * The last test covers the time parser and formatter on which the auto-join window depends.
 */
#include "service/join_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "base/manual_clock.hpp"
#include "testing/temp_dir.hpp"
#include "service/rfc3339.hpp"

namespace cv::service {
namespace {

using testing::TempDir;

class JoinStateTest : public ::testing::Test {
 protected:
  // The store takes dir and clock here and its callback fills diagnostics, so all three must be
  // declared before it.
  JoinStateTest() : store(dir / "Corvane", clock, [this](const std::string& line) { diagnostics.push_back(line); }) {}

  // Goes through write() instead of recordJoinSucceeded(), which would fix the status to "joined"
  // and the time to the clock's present.
  void writeState(const std::string& status, const std::string& token, TimePoint lastJoin) {
    store.write({.deviceId = "laptop", .token = token, .controlUrl = "https://c.example", .status = status,
                 .lastJoinAt = formatRfc3339Local(lastJoin)});
  }

  TempDir dir;
  ManualClock clock;
  std::vector<std::string> diagnostics;
  JoinStateStore store;
};

TEST_F(JoinStateTest, JoinIsWrittenIndentedPrivateAndWithoutTemporaryLeftovers) {
  store.recordJoinSucceeded("100.64.0.5", {.token = "secret-token", .deviceId = "laptop", .publicIp = "203.0.113.7",
                                           .controlUrl = "https://c.example"});
  auto text = readFile(dir / "Corvane/joined.json");
  ASSERT_TRUE(text);
  // The full text pins the key order, the two-space indentation and the absence of a final
  // newline.
  EXPECT_EQ(*text, "{\n"
                   "  \"device_id\": \"laptop\",\n"
                   "  \"token\": \"secret-token\",\n"
                   "  \"control_url\": \"https://c.example\",\n"
                   "  \"public_ip\": \"203.0.113.7\",\n"
                   "  \"status\": \"joined\",\n"
                   "  \"mesh_ip\": \"100.64.0.5\",\n"
                   "  \"last_join_at\": \"" +
                       formatRfc3339Local(clock.now()) + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "Corvane/joined.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fileExists(dir / "Corvane/joined.json.tmp"));
  EXPECT_TRUE(diagnostics.empty());

  // The previous file held both addresses, so their absence now also shows that a join replaces
  // the old contents instead of merging with them.
  store.recordJoinSucceeded("", {.token = "t", .deviceId = "d", .controlUrl = "u"});
  auto again = readFile(dir / "Corvane/joined.json");
  EXPECT_EQ(again->find("public_ip"), std::string::npos);  // empty members are left out
  EXPECT_EQ(again->find("mesh_ip"), std::string::npos);
}

TEST_F(JoinStateTest, LeaveMarksAValidStateLeftAndKeepsTheRest) {
  store.recordLeaveSucceeded();  // nothing to mark
  EXPECT_FALSE(fileExists(store.path()));

  store.recordJoinSucceeded("100.64.0.5", {.token = "tok", .deviceId = "laptop", .controlUrl = "https://c.example"});
  auto joinedAt = store.read()->lastJoinAt;
  // Moves the clock so that a leave which stamped the current time would no longer match joinedAt.
  clock.advance(std::chrono::hours(5));
  store.recordLeaveSucceeded();
  auto s = store.read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "left");
  EXPECT_EQ(s->token, "tok");
  EXPECT_EQ(s->meshIp, "100.64.0.5");
  EXPECT_EQ(s->lastJoinAt, joinedAt);
}

TEST_F(JoinStateTest, ValidityAndDiagnostics) {
  EXPECT_FALSE(store.read());
  EXPECT_TRUE(diagnostics.empty());  // a missing file is silent

  ASSERT_TRUE(ensureDir(dir / "Corvane"));
  ASSERT_TRUE(writeFile(store.path(), "{not json"));
  EXPECT_FALSE(store.read());
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_TRUE(diagnostics[0].starts_with("[join-state] parse failed: ")) << diagnostics[0];

  // Each text spoils one of the three required members: an empty token, an empty device id, and a
  // control URL that is absent altogether.
  for (const char* text : {R"({"device_id":"d","token":"","control_url":"u","status":"joined"})",
                           R"({"device_id":"","token":"t","control_url":"u","status":"joined"})",
                           R"({"device_id":"d","token":"t","status":"joined"})"}) {
    ASSERT_TRUE(writeFile(store.path(), text));
    EXPECT_FALSE(store.read()) << text;
  }
  // Key names match regardless of case, and the unknown member "x" does no harm.
  ASSERT_TRUE(writeFile(store.path(), R"({"DEVICE_ID":"d","token":"t","control_url":"u","status":"joined","x":1})"));
  EXPECT_TRUE(store.read());

  ::unlink(store.path().c_str());
  // A directory at this path makes the read fail with something other than "not found", which is
  // the case that must be reported.
  ASSERT_TRUE(ensureDir(store.path()));  // a folder where the file should be
  diagnostics.clear();
  EXPECT_FALSE(store.read());
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_TRUE(diagnostics[0].starts_with("[join-state] read failed: ")) << diagnostics[0];
}

TEST_F(JoinStateTest, WriteProblemsAreReportedNotReturned) {
  ASSERT_TRUE(writeFile(dir / "Corvane", "a file where the folder should be"));
  store.recordJoinSucceeded("100.64.0.5", {.token = "t", .deviceId = "d", .controlUrl = "u"});
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_TRUE(diagnostics[0].starts_with("[join-state] mkdir failed: ")) << diagnostics[0];
  // Searches for the token with its JSON quotes, since a bare letter t would also occur in
  // ordinary words of the message.
  EXPECT_EQ(diagnostics[0].find("\"t\""), std::string::npos);
}

TEST_F(JoinStateTest, AutoJoinWithinSevenDaysOfAJoinedState) {
  struct Case {
    std::string name, status, token;
    Duration age;
    bool autoJoin;
  };
  const Duration week = kAutoJoinWindow;
  // The rows differ in one respect from a fresh, valid join. "Joined" shows that the status
  // comparison is case-sensitive, and the empty token is already turned away by read().
  for (const auto& c : std::vector<Case>{
           {"just joined", "joined", "tok", Duration::zero(), true},
           {"exactly seven days", "joined", "tok", week, true},
           {"one second more", "joined", "tok", week + std::chrono::seconds(1), false},
           {"joined in the future", "joined", "tok", -std::chrono::hours(24 * 30), true},
           {"left", "left", "tok", Duration::zero(), false},
           {"empty token", "joined", "", Duration::zero(), false},
           {"other status", "Joined", "tok", Duration::zero(), false},
       }) {
    // A negative age puts the join ahead of the clock: minus 30 days gives a time 30 days from
    // now, which still counts as recent.
    writeState(c.status, c.token, clock.now() - std::chrono::duration_cast<TimePoint::duration>(c.age));
    auto r = store.shouldAutoJoin();
    EXPECT_EQ(r.has_value(), c.autoJoin) << c.name;
    if (r) {
      EXPECT_EQ(*r, (JoinRequest{.token = "tok", .deviceId = "laptop", .controlUrl = "https://c.example"})) << c.name;
    }
  }
  // The empty time stops at the emptiness check, and the next two do not parse, the third for want
  // of an offset. The last two are well-formed but centuries old.
  for (const char* at : {"", "yesterday", "2023-11-14T22:13:20", "1700-01-01T00:00:00Z", "0001-01-01T00:00:00Z"}) {
    ASSERT_TRUE(writeFile(store.path(), std::string(R"({"device_id":"d","token":"t","control_url":"u","status":"joined","last_join_at":")") + at + "\"}"));
    EXPECT_FALSE(store.shouldAutoJoin()) << at;
  }
}

TEST(Rfc3339, ParsesGoTimesAndRejectsTheRest) {
  auto epoch = [](int64_t s) { return TimePoint(std::chrono::seconds(s)); };
  struct Case {
    std::string text;
    std::optional<TimePoint> at;
  };
  // The first three rows name one instant: 00:13:20 at +02:00 is 22:13:20 UTC the day before, and
  // 16:43:20 at -05:30 is 22:13:20 UTC the same day. February 29 is accepted for 2024, a leap
  // year, and refused for 2023.
  for (const auto& c : std::vector<Case>{
           {"2023-11-14T22:13:20Z", epoch(1700000000)},
           {"2023-11-15T00:13:20+02:00", epoch(1700000000)},
           {"2023-11-14T16:43:20-05:30", epoch(1700000000)},
           {"2023-11-14T22:13:20.5Z", epoch(1700000000) + std::chrono::milliseconds(500)},
           {"2024-02-29T00:00:00Z", epoch(1709164800)},
           {"2023-11-14t22:13:20Z", std::nullopt},
           {"2023-11-14T22:13:20", std::nullopt},
           {"2023-13-14T22:13:20Z", std::nullopt},
           {"2023-02-29T22:13:20Z", std::nullopt},
           {"2023-11-14T22:13:20+0200", std::nullopt},
           {"2023-11-14T22:13:20.Z", std::nullopt},
       }) {
    auto r = parseRfc3339(c.text);
    EXPECT_EQ(r.has_value(), c.at.has_value()) << c.text;
    if (r && c.at) {
      EXPECT_EQ(*r, *c.at) << c.text;
    }
  }
  // What we write, we read back to the second.
  TimePoint t = epoch(1700000000) + std::chrono::milliseconds(900);
  // The 900 milliseconds are cut off, not rounded, so the result is 1700000000 and not 1700000001.
  EXPECT_EQ(parseRfc3339(formatRfc3339Local(t)).value_or(TimePoint{}), epoch(1700000000));
}

}  // namespace
}  // namespace cv::service
