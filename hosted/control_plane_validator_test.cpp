// The token validator: the control server's answers, kept fresh for a minute and usable
// for a day while the control server is out of reach.
#include "hosted/control_plane_validator.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/manual_clock.hpp"
#include "testing/fake_control_server.hpp"

namespace cv::hosted {
namespace {

using testing::FakeControlServer;
using testing::Reply;

constexpr const char* kVerify = "/auth/verify-token";

class ValidatorTest : public ::testing::Test {
 protected:
  ValidatorTest()
      : validator(control.url(), std::make_shared<net::Client>(), clock,
                  ValidatorTimings{std::chrono::seconds(60), std::chrono::hours(24), std::chrono::milliseconds(300)}) {}
  Result<std::string> validate(const std::string& token) { return validator.validate(Context(), token); }
  size_t calls() { return control.requests("GET", kVerify).size(); }

  FakeControlServer control;
  ManualClock clock;
  ControlPlaneValidator validator;
};

TEST_F(ValidatorTest, FreshAnswersComeFromTheCacheAndStaleOnesCoverOutages) {
  control.replyJson("GET", kVerify, 200, {{"user_id", "u1"}});
  EXPECT_EQ(validator.knownUser("tok"), std::nullopt) << "known before the control server was asked";
  EXPECT_EQ(validate("tok").value_or(""), "u1");
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(validator.knownUser("tok"), "u1");
  EXPECT_EQ(validate("tok").value_or(""), "u1");
  EXPECT_EQ(calls(), 1u);
  // Past the fresh minute only a call can tell.
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(validator.knownUser("tok"), std::nullopt);
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(control.requests("GET", kVerify)[0].headers.get("Authorization"), "Bearer tok");

  // Ten minutes later the control server hangs: the cached user answers after the short wait.
  clock.advance(std::chrono::minutes(10));
  control.http().on("GET", kVerify, Reply().stall());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(validate("tok").value_or(""), "u1");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // ...and is fresh again for a minute, without a call.
  size_t before = calls();
  EXPECT_EQ(validate("tok").value_or(""), "u1");
  EXPECT_EQ(calls(), before);
  control.http().release();

  // Past the stale window a failing server refuses the token.
  clock.advance(std::chrono::hours(25));
  control.replyJson("GET", kVerify, 500, {{"error", "down"}});
  auto late = validate("tok");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "verify: HTTP 500");
}

TEST_F(ValidatorTest, RejectionsAndBadRepliesAreNeverCoveredByTheCache) {
  control.replyJson("GET", kVerify, 200, {{"user_id", "u1"}});
  ASSERT_TRUE(validate("tok"));
  clock.advance(std::chrono::hours(1));
  for (int status : {401, 403}) {
    control.replyJson("GET", kVerify, status, {{"error", "no"}});
    auto r = validate("tok");
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().message(), "verify: HTTP " + std::to_string(status));
  }
  EXPECT_EQ(validator.knownUser("tok"), std::nullopt) << "a refused token is still known";
  // Refused once, the token is not revived by the cache when the server then fails.
  control.replyJson("GET", kVerify, 502, {{"error", "down"}});
  auto outage = validate("tok");
  ASSERT_FALSE(outage);
  EXPECT_EQ(outage.error().message(), "verify: HTTP 502");
  control.replyJson("GET", kVerify, 200, {{"user_id", ""}});
  auto empty = validate("other");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "verify: empty user_id");
}

}  // namespace
}  // namespace cv::hosted
