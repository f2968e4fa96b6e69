/*
 * Runs the front-end calls against a fake HTTP server on a local port. Tables pair canned replies
 * with the expected result, and the requests the server recorded show what was sent. The signup
 * table covers both ways to success, a signup taken and an account that exists already, and the
 * points where the claim must stop.
 */
#include "webui/frontend.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "testing/fake_http_server.hpp"

namespace cv::webui {
namespace {
using testing::Reply;

TEST(SignupName, IsThePartBeforeTheFirstAt) {
  struct Case {
    const char* email;
    const char* name;
  } cases[] = {{"ada@example.com", "ada"}, {"a@b@c", "a"}, {"@example.com", "@example.com"}, {"plain", "plain"}};
  // The address is streamed into the failure text because the loop would not otherwise tell which
  // case failed.
  for (const auto& c : cases) EXPECT_EQ(signupName(c.email), c.name) << c.email;
}

TEST(WebUIOnboarding, ReadsTheFlagOrSaysItGotNoAnswer) {
  struct Case {
    Reply reply;
    // `answered` separates a flag that is false or absent from a reply that cannot be used: a flag
    // of the wrong type, a body that is not JSON, or a status other than 200.
    bool onboarding, answered;
  } cases[] = {
      {Reply(200).body(R"({"onboarding":true,"name":"Open WebUI"})"), true, true},
      {Reply(200).body(R"({"onboarding":false})"), false, true},
      {Reply(200).body(R"({"name":"Open WebUI"})"), false, true},
      {Reply(200).body(R"({"onboarding":"yes"})"), false, false},
      {Reply(200).body("<html>"), false, false},
      {Reply(500).body(R"({"onboarding":true})"), false, false},
  };
  testing::FakeHttpServer fe;
  for (const auto& c : cases) {
    // One server serves the whole table, so each case relies on this call replacing the reply set
    // before it.
    fe.on("GET", "/api/config", c.reply);
    Onboarding got = webUIOnboarding(Context(), fe.port());
    EXPECT_EQ(got.onboarding, c.onboarding);
    EXPECT_EQ(got.answered, c.answered);
  }
  fe.on("GET", "/health", Reply(200));
  EXPECT_TRUE(webUIReady(Context(), fe.port()));
  fe.on("GET", "/health", Reply(503));
  EXPECT_FALSE(webUIReady(Context(), fe.port()));
}

// The claim is done only when the claimed credentials sign in afterwards.
TEST(WebUISignup, CountsOnlyWhenTheClaimedAccountSignsIn) {
  const char* kAdmin = R"({"token":"t","role":"admin"})";
  // Checks the cut in shown(): the first 512 bytes are the two leading spaces and 510 x's, and
  // trimming leaves the 510 x's expected below.
  const std::string longReply = "  " + std::string(600, 'x') + "  ";
  struct Case {
    const char* name;
    Reply signup;
    Reply config;
    Reply signin;
    std::string error;  // empty: done
    // False where the signup's refusal must be reported without trying the password at the signin
    // route.
    bool signinAsked;
  } cases[] = {
      {"taken", Reply(200).body("{}"), Reply(200).body(R"({"onboarding":false})"), Reply(200).body(kAdmin), "", true},
      {"taken but the account does not sign in", Reply(200).body("{}"), Reply(200), Reply(400).body(R"({"detail":"no"})"),
       R"(sign in with the claimed account: HTTP 400: {"detail":"no"})", true},
      {"exists already with these credentials", Reply(400).body("exists"), Reply(200).body(R"({"onboarding":false})"),
       Reply(200).body(kAdmin), "", true},
      {"exists already, signs in as a pending user", Reply(400).body("exists"),
       Reply(200).body(R"({"onboarding":false})"), Reply(200).body(R"({"token":"t","role":"pending"})"),
       "the claimed account signs in as \"pending\", not as admin", true},
      {"exists already, someone else's", Reply(400).body("exists"), Reply(200).body(R"({"onboarding":false})"),
       Reply(400).body("wrong password"), "sign in with the claimed account: HTTP 400: wrong password", true},
      {"refused while onboarding", Reply(400).body(longReply), Reply(200).body(R"({"onboarding":true})"), Reply(200),
       "signup HTTP 400: " + std::string(510, 'x'), false},
      {"refused and no config", Reply(500).body("boom"), Reply(502), Reply(200), "signup HTTP 500: boom", false},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the request counts below from adding up across cases.
    testing::FakeHttpServer fe;
    fe.on("POST", "/api/v1/auths/signup", c.signup);
    fe.on("GET", "/api/config", c.config);
    fe.on("POST", "/api/v1/auths/signin", c.signin);
    Status st = webUISignup(Context(), fe.port(), "ada@example.com", "s3cret-pw");
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a success.
    if (c.error.empty()) EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    else {
      // An assertion, since the next lines read error(), which only a failed status has.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      // Error texts may reach logs or the screen, so the password must not appear in them.
      EXPECT_EQ(st.error().message().find("s3cret-pw"), std::string::npos);
    }
    auto signup = fe.requests("POST", "/api/v1/auths/signup");
    // One signup for each claim: a refused one is not sent again.
    ASSERT_EQ(signup.size(), 1u) << c.name;
    EXPECT_EQ(signup[0].body, R"({"name":"ada","email":"ada@example.com","password":"s3cret-pw"})");
    EXPECT_EQ(signup[0].headers.get("Content-Type"), "application/json");
    auto signin = fe.requests("POST", "/api/v1/auths/signin");
    ASSERT_EQ(signin.size(), c.signinAsked ? 1u : 0u) << c.name;
    if (c.signinAsked) {
      EXPECT_EQ(signin[0].body, R"({"email":"ada@example.com","password":"s3cret-pw"})");
    }
  }
}

}  // namespace
}  // namespace cv::webui
