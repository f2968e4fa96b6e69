#pragma once
// Metering: one record per inference, cache hit and guardrail event, sent to the control
// server off the request path. Sending never holds a request up: at most a fixed number of
// sends are in flight, and records beyond that are dropped.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "net/post_loop.hpp"

namespace cv::gateway {

// What a guardrail did to a request or reply.
struct GuardrailEvent {
  std::string phase;     // "input" or "output"
  std::string layer;     // "blocklist", "pii", "content_safety"...
  std::string category;  // left out of the JSON when empty
  std::string action;    // "block", "redact", "flag"
  int64_t latencyMs = 0;  // left out of the JSON when 0
};

struct UsageRecord {
  std::string userId;       // left out when empty
  std::string gatewayKind;  // "device" or "hosted"
  std::string deviceId;     // left out when empty
  std::string route;
  std::string provider;
  std::string model;
  std::string endUser;  // left out when empty
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t latencyMs = 0;
  int status = 0;  // HTTP status
  std::optional<GuardrailEvent> guardrail;
};

// The JSON body of a usage report. In usage_json.cpp.
std::string usageRecordJson(const UsageRecord& record);

class UsageReporter {
 public:
  virtual ~UsageReporter() = default;
  // Takes the record and returns at once; the record may be dropped.
  virtual void report(const Context& ctx, const UsageRecord& record) = 0;
};

struct UsageReporterOptions {
  std::string baseUrl;    // the control server
  std::string authToken;  // sent as the bearer
  bool includeUser = false;  // keep "user_id" in the records sent
  size_t slots = 64;  // sends in flight at most
  Duration sendTimeout = std::chrono::seconds(8);
};

// POSTs each record to <base>/api/ai-usage from one event-loop thread (net::PostLoop), so
// the sends in flight hold no thread each and reuse their connections. The reply is
// ignored and failures are dropped. Destroying the reporter ends the sends in flight.
class HttpUsageReporter final : public UsageReporter {
 public:
  explicit HttpUsageReporter(UsageReporterOptions opts);
  ~HttpUsageReporter() override;
  HttpUsageReporter(const HttpUsageReporter&) = delete;
  HttpUsageReporter& operator=(const HttpUsageReporter&) = delete;

  // Sends run on the reporter's own context, not `ctx`: a record outlives its request.
  void report(const Context& ctx, const UsageRecord& record) override;
  size_t inFlight() const { return sender_ ? sender_->stats().pending : 0; }
  // Connections opened to the control server so far.
  uint64_t connectionsOpened() const { return sender_ ? sender_->stats().connections : 0; }

 private:
  UsageReporterOptions opts_;
  std::unique_ptr<net::PostLoop> sender_;  // null when it could not start: nothing is sent
};

}  // namespace cv::gateway
