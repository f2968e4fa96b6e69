// The status report of a hosted server: one PATCH of its record on the device, its refusal
// text, and the auth-expiry latch for the servers that use it.
#include "hosted/status_reporter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/manual_clock.hpp"
#include "testing/case_name.hpp"
#include "testing/fake_control_server.hpp"

namespace cv::hosted {
namespace {

using cv::testing::PrintTo;  // prints each table case by its name
using testing::FakeControlServer;
using testing::Reply;

struct Probe {
  int n = 0;
};

struct RecordCase {
  const char* name;
  const char* record;
  const char* refusalPrefix;
  bool latched;
  const char* refusedText;  // what a 500 "boom" fails with
  const char* expiredText;  // what a 401 "expired" fails with
};

class StatusRecords : public ::testing::TestWithParam<RecordCase> {
 protected:
  std::string path() const { return std::string("/api/devices/dev-a/") + GetParam().record; }
  ControlPlaneStatus<Probe> reporter() {
    StatusRecord record{GetParam().record, GetParam().refusalPrefix, GetParam().latched ? &latch : nullptr};
    return ControlPlaneStatus<Probe>({control.url(), "dev-a", "device-token", nullptr}, record,
                                     [](const Probe& p) { return "{\"n\":" + std::to_string(p.n) + "}"; });
  }

  FakeControlServer control;
  ManualClock clock;
  AuthLatch latch{clock};
};

TEST_P(StatusRecords, PatchesTheRecordAndSaysWhyItWasRefused) {
  auto status = reporter();
  EXPECT_EQ(status.deviceToken(), "device-token");
  control.replyJson("PATCH", path(), 200, Json::object());
  ASSERT_TRUE(status.report(Context(), Probe{7}));
  auto sent = control.requests("PATCH", path());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.get("Authorization"), "Bearer device-token");
  EXPECT_EQ(sent[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(control.received("PATCH", path())[0], Json({{"n", 7}}));

  control.http().on("PATCH", path(), Reply(500).body("boom"));
  auto refused = status.report(Context(), Probe{8});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), GetParam().refusedText);

  // A 401 is an ordinary refusal unless the record feeds the latch.
  control.http().on("PATCH", path(), Reply(401).body("expired"));
  auto expired = status.report(Context(), Probe{9});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), GetParam().expiredText);
  EXPECT_EQ(expired.error().is(errAuthExpired()), GetParam().latched);
  EXPECT_EQ(latch.consecutive401s(), GetParam().latched ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusRecords,
    ::testing::Values(RecordCase{"AINode", "ai-status", "ai-status HTTP", false, "ai-status HTTP 500: boom",
                                 "ai-status HTTP 401: expired"},
                      RecordCase{"StorageNode", "storage-status", "status: HTTP", true, "status: HTTP 500: boom",
                                 "corvane: auth expired — run 'corvane login'"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cv::hosted
