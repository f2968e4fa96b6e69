// Usage records: their JSON, and the reporter against a fake control server that can hang
// every send.
#include "gateway/usage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <set>
#include <thread>

#include "testing/case_name.hpp"
#include "testing/fake_control_server.hpp"

namespace cv::gateway {
namespace {

using cv::testing::PrintTo;
using testing::Reply;
using namespace std::chrono_literals;

constexpr const char* kPath = "/api/ai-usage";

// One row of the table. `json` is compared with the output as a plain string, so the order of the
// keys and the spacing count as well as the values.
struct JsonCase {
  const char* name;
  UsageRecord record;
  const char* json;
};

class UsageRecordJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(UsageRecordJson, LeavesOutWhatTheRecordDoesNotHave) {
  EXPECT_EQ(usageRecordJson(GetParam().record), GetParam().json);
}

// The rows pin which fields vanish when they are empty. "user_id", "device_id", "end_user" and the
// guardrail's "category" are left out, while "route", "provider" and "model" stay as "". A zero
// "latency_ms" is written in the record but left out of the guardrail object. Braced values follow
// the declaration order of the record's fields, so reordering those fields changes what each row
// means.
INSTANTIATE_TEST_SUITE_P(
    Table, UsageRecordJson,
    ::testing::Values(
        JsonCase{"Inference",
                 {"u1", "device", "dev-1", "auto", "local", "llama3", "alice", 12, 34, 56, 200, std::nullopt},
                 R"({"user_id":"u1","gateway_kind":"device","device_id":"dev-1","route":"auto","provider":"local",)"
                 R"("model":"llama3","end_user":"alice","prompt_tokens":12,"completion_tokens":34,"latency_ms":56,)"
                 R"("status":200})"},
        JsonCase{"EmptyOptionalKeysLeftOut",
                 {"", "hosted", "", "", "", "", "", 0, 0, 0, 502, std::nullopt},
                 R"({"gateway_kind":"hosted","route":"","provider":"","model":"","prompt_tokens":0,)"
                 R"("completion_tokens":0,"latency_ms":0,"status":502})"},
        JsonCase{"GuardrailEventInFull",
                 {"", "device", "dev-1", "gpt", "guardrail", "content_safety", "", 0, 0, 7, 422,
                  GuardrailEvent{"input", "content_safety", "violence", "block", 7}},
                 R"({"gateway_kind":"device","device_id":"dev-1","route":"gpt","provider":"guardrail",)"
                 R"("model":"content_safety","prompt_tokens":0,"completion_tokens":0,"latency_ms":7,"status":422,)"
                 R"("guardrail":{"phase":"input","layer":"content_safety","category":"violence","action":"block",)"
                 R"("latency_ms":7}})"},
        JsonCase{"GuardrailEventWithoutCategoryOrLatency",
                 {"", "device", "", "gpt", "guardrail", "pii", "", 0, 0, 0, 200,
                  GuardrailEvent{"output", "pii", "", "redact", 0}},
                 R"({"gateway_kind":"device","route":"gpt","provider":"guardrail","model":"pii","prompt_tokens":0,)"
                 R"("completion_tokens":0,"latency_ms":0,"status":200,)"
                 R"("guardrail":{"phase":"output","layer":"pii","action":"redact"}})"}),
    [](const auto& info) { return info.param.name; });

// The other options keep their defaults; a test that needs another user setting, time limit or
// slot count sets it on the result before it builds the reporter.
UsageReporterOptions reporterOptions(const std::string& baseUrl, const std::string& token) {
  UsageReporterOptions opts;
  opts.baseUrl = baseUrl;
  opts.authToken = token;
  return opts;
}

// Records from here differ only in `route`, which is how the tests below tell which of them
// reached the server.
UsageRecord recordFor(const std::string& route) {
  UsageRecord r;
  r.userId = "u1";
  r.gatewayKind = "device";
  r.deviceId = "dev-1";
  r.route = route;
  r.provider = "openai";
  r.model = "gpt-4o";
  r.status = 200;
  return r;
}

// Bounded wait for the reporter to have no send in flight.
bool waitIdle(const HttpUsageReporter& reporter) {
  // At most 1000 sleeps of 10 ms, so about 10 s. The count is read once more after the loop, and
  // that last read decides the result.
  for (int i = 0; i < 1000 && reporter.inFlight() > 0; ++i) std::this_thread::sleep_for(10ms);
  return reporter.inFlight() == 0;
}

// Each pass has its own server and reporter, so the one request waited for and read at index 0
// belongs to that pass's `includeUser`.
TEST(UsageReporter, PostsTheRecordWithTheBearerAndWithoutTheUser) {
  for (bool includeUser : {false, true}) {
    testing::FakeControlServer control;
    control.replyJson("POST", kPath, 200, Json::object());
    auto opts = reporterOptions(control.url(), "device-token");
    opts.includeUser = includeUser;
    HttpUsageReporter reporter(opts);
    reporter.report(Context(), recordFor("auto"));
    // An ASSERT, because the next line indexes the list of requests and needs one to be there.
    ASSERT_TRUE(control.waitFor("POST", kPath, 1));
    auto req = control.requests("POST", kPath)[0];
    EXPECT_EQ(req.headers.get("Authorization"), "Bearer device-token");
    EXPECT_EQ(req.headers.get("Content-Type"), "application/json");
    UsageRecord expected = recordFor("auto");
    // An empty user id leaves the "user_id" key out of the JSON, so clearing it here gives the
    // exact body expected when the user is not to be sent.
    if (!includeUser) expected.userId.clear();
    EXPECT_EQ(req.body, usageRecordJson(expected)) << "includeUser=" << includeUser;
    EXPECT_TRUE(waitIdle(reporter));
  }
}

TEST(UsageReporter, SendsOutliveTheRequestContext) {
  testing::FakeControlServer control;
  control.replyJson("POST", kPath, 200, Json::object());
  HttpUsageReporter reporter(reporterOptions(control.url(), "t"));
  Context request;
  request.cancel();  // the request is over before its record goes out
  reporter.report(request, recordFor("auto"));
  // A send that followed the cancelled context could end before it reached the server, and this
  // wait would then fail.
  EXPECT_TRUE(control.waitFor("POST", kPath, 1));
}

// `slots` is left at its default here, and the test relies on that default being 64. A full
// reporter has to drop a record rather than hold up the caller.
TEST(UsageReporter, With64SendsHangingThe65thRecordIsDroppedWithoutWaiting) {
  testing::FakeControlServer control;
  control.http().on("POST", kPath, Reply(200).stall());
  HttpUsageReporter reporter(reporterOptions(control.url(), "t"));
  for (int i = 0; i < 64; ++i) reporter.report(Context(), recordFor("r" + std::to_string(i)));
  // All 64 sends must have reached the stalled server before the extra record is reported;
  // otherwise the test would not know that each slot is held by a hanging send.
  ASSERT_TRUE(control.waitFor("POST", kPath, 64, 30s));
  EXPECT_EQ(reporter.inFlight(), 64u);

  // report() returns although every slot is taken and nothing frees one.
  auto extra = std::async(std::launch::async, [&] { reporter.report(Context(), recordFor("r64")); });
  // The call runs on its own thread so that a report() that blocks shows up as a timeout here
  // instead of hanging the test at the call.
  ASSERT_EQ(extra.wait_for(10s), std::future_status::ready) << "report() waited for a slot";
  EXPECT_EQ(reporter.inFlight(), 64u);

  // The new reply is set before the held ones are released, so that r65 is answered at once and
  // does not stall like the first 64.
  control.http().on("POST", kPath, Reply(200).body("{}"));
  control.http().release();
  // Every slot must be free before r65 is reported, or it could be dropped just as r64 was.
  ASSERT_TRUE(waitIdle(reporter));
  reporter.report(Context(), recordFor("r65"));  // a free slot takes the next record
  ASSERT_TRUE(control.waitFor("POST", kPath, 65));
  ASSERT_TRUE(waitIdle(reporter));

  // r0 to r63 and r65 make 65 distinct routes. The request count at the end is also 65, so
  // together they show that no record was posted twice.
  std::set<std::string> routes;
  for (const auto& body : control.received("POST", kPath)) routes.insert(body["route"].get<std::string>());
  EXPECT_EQ(routes.size(), 65u);
  EXPECT_FALSE(routes.count("r64")) << "the record that found every slot taken was sent";
  EXPECT_TRUE(routes.count("r65"));
  EXPECT_EQ(control.http().count("POST", kPath), 65u);
}

// Records come in bursts as requests are answered: the connections a burst opened are kept
// for the next one instead of being closed and opened again.
TEST(UsageReporter, ABurstsConnectionsServeTheNextBurst) {
  testing::FakeControlServer control;
  auto opts = reporterOptions(control.url(), "t");
  opts.sendTimeout = 1h;  // a slow machine must not turn a held send into a new connection
  HttpUsageReporter reporter(opts);
  // Runs on across both bursts: the routes stay distinct, and the second wait asks for 128
  // requests in total, not 64.
  size_t sent = 0;
  for (int burst = 0; burst < 2; ++burst) {
    // Stalling keeps all 64 sends of a burst open together, so none can take over a connection
    // that another send of the same burst has finished with.
    control.http().on("POST", kPath, Reply(200).stall());
    for (int i = 0; i < 64; ++i) reporter.report(Context(), recordFor("r" + std::to_string(sent++)));
    ASSERT_TRUE(control.waitFor("POST", kPath, sent, 30s));
    control.http().on("POST", kPath, Reply(200).body("{}"));
    control.http().release();
    // The next burst needs all 64 slots back; a record reported while one was still taken could be
    // dropped, and the count would fall short of 128.
    ASSERT_TRUE(waitIdle(reporter));
  }
  EXPECT_EQ(control.http().count("POST", kPath), 128u);
  // 128 requests over 64 connections: the first burst opened them all and the second opened none.
  EXPECT_EQ(reporter.connectionsOpened(), 64u);
}

TEST(UsageReporter, DestroyingTheReporterEndsTheSendsInFlight) {
  testing::FakeControlServer control;
  control.http().on("POST", kPath, Reply(200).stall());
  // Only the reporter's end can stop these sends: their own limit is far away.
  auto opts = reporterOptions(control.url(), "t");
  opts.sendTimeout = 1h;
  // Held by pointer so that the test can choose the moment of destruction and run it on another
  // thread.
  auto reporter = std::make_unique<HttpUsageReporter>(opts);
  for (int i = 0; i < 3; ++i) reporter->report(Context(), recordFor("r" + std::to_string(i)));
  // The sends must be hanging at the server first, or the destructor could find nothing in flight
  // and the test would prove nothing.
  ASSERT_TRUE(control.waitFor("POST", kPath, 3));
  auto destroyed = std::async(std::launch::async, [&] { reporter.reset(); });
  EXPECT_EQ(destroyed.wait_for(30s), std::future_status::ready) << "the reporter waited for its hanging sends";
  // Reached even when the check above fails, since EXPECT carries on. The future's destructor
  // waits for its thread, so a reset() stuck on held replies needs this release to finish.
  control.http().release();
}

TEST(UsageReporter, AnUnreachableControlServerFreesTheSlot) {
  testing::FakeControlServer control;
  // Stopped before the reporter exists, so both sends go to an address where this server no longer
  // answers.
  control.http().stop();
  auto opts = reporterOptions(control.url(), "t");
  // With a single slot, a failed send that kept it would hold inFlight() at 1, and waitIdle()
  // would return false after its 10 s.
  opts.slots = 1;
  HttpUsageReporter reporter(opts);
  reporter.report(Context(), recordFor("a"));
  EXPECT_TRUE(waitIdle(reporter));
  reporter.report(Context(), recordFor("b"));
  EXPECT_TRUE(waitIdle(reporter));
}

}  // namespace
}  // namespace cv::gateway
