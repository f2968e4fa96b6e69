#include "gateway/usage.hpp"

#include "hosted/control_request.hpp"

namespace cv::gateway {
namespace {

// Workers a quiet reporter keeps; more start while records keep coming.
constexpr Duration kIdleWorkerExit = std::chrono::seconds(30);
// The most of a reply read before it is dropped: enough to keep the connection for reuse.
constexpr size_t kUsageReplyLimit = 64u << 10;

// Gives a send's slot back however the send ends.
class SlotRelease {
 public:
  explicit SlotRelease(std::atomic<size_t>& inFlight) : inFlight_(&inFlight) {}
  SlotRelease(SlotRelease&& o) noexcept : inFlight_(std::exchange(o.inFlight_, nullptr)) {}
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;
  SlotRelease& operator=(SlotRelease&&) = delete;
  ~SlotRelease() {
    if (inFlight_) inFlight_->fetch_sub(1);
  }

 private:
  std::atomic<size_t>* inFlight_;
};

}  // namespace

HttpUsageReporter::HttpUsageReporter(UsageReporterOptions opts)
    : opts_(std::move(opts)), workers_(opts_.slots, opts_.slots, kIdleWorkerExit) {
  if (!opts_.client) {
    net::ClientOptions co;
    co.timeout = opts_.sendTimeout;
    opts_.client = std::make_shared<net::Client>(co);
  }
}

HttpUsageReporter::~HttpUsageReporter() { sends_.cancel(); }

bool HttpUsageReporter::takeSlot() {
  size_t taken = inFlight_.load();
  do {
    if (taken >= opts_.slots) return false;
  } while (!inFlight_.compare_exchange_weak(taken, taken + 1));
  return true;
}

void HttpUsageReporter::report(const Context&, const UsageRecord& record) {
  if (!takeSlot()) return;  // every slot busy: the record is dropped
  auto job = [this, slot = std::make_shared<SlotRelease>(inFlight_), record]() mutable { send(std::move(record)); };
  // A refused job is destroyed at once, and its slot with it.
  (void)workers_.submit(std::move(job));
}

void HttpUsageReporter::send(UsageRecord record) {
  if (!opts_.includeUser) record.userId.clear();
  auto req = hosted::controlRequest("POST", opts_.baseUrl, "/api/ai-usage", opts_.authToken);
  if (!req) return;
  req->headers.set("Content-Type", "application/json");
  req->body = usageRecordJson(record);
  // The control server's answer changes nothing: metering is best effort.
  (void)opts_.client->fetch(sends_.withTimeout(opts_.sendTimeout), std::move(*req), kUsageReplyLimit);
}

}  // namespace cv::gateway
