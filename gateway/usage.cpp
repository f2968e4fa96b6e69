#include "gateway/usage.hpp"

#include "base/log.hpp"
#include "hosted/control_request.hpp"

namespace cv::gateway {
HttpUsageReporter::HttpUsageReporter(UsageReporterOptions opts) : opts_(std::move(opts)) {
  net::PostLoopOptions po;
  po.maxPending = opts_.slots;
  po.timeout = opts_.sendTimeout;
  // Records come in bursts as fast as requests are answered: a connection for each slot
  // is kept, so a burst never opens (and then closes) connections of its own.
  po.maxIdlePerHost = opts_.slots;
  auto sender = net::PostLoop::start(po);
  if (!sender) {
    CV_LOG("[gateway] usage reports cannot be sent: {}", sender.error().message());
    return;
  }
  sender_ = std::move(*sender);
}

HttpUsageReporter::~HttpUsageReporter() = default;

void HttpUsageReporter::report(const Context&, const UsageRecord& record) {
  if (!sender_) return;
  auto req = hosted::controlRequest("POST", opts_.baseUrl, "/api/ai-usage", opts_.authToken);
  if (!req) return;
  req->headers.set("Content-Type", "application/json");
  if (opts_.includeUser) {
    req->body = usageRecordJson(record);
  } else {
    UsageRecord sent = record;
    sent.userId.clear();
    req->body = usageRecordJson(sent);
  }
  // False when every slot is taken: the record is dropped. The control server's answer
  // changes nothing either way: metering is best effort.
  (void)sender_->post(std::move(*req));
}

}  // namespace cv::gateway
