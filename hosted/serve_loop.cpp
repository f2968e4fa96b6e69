/*
 * Runs the blocking serve call on a second thread while the caller waits for the context to end or
 * for serving to end by itself. A child context carries both signals, and side tasks are stopped
 * only after serving is over.
 */
#include "hosted/serve_loop.hpp"

#include <thread>

#include "base/guarded_call.hpp"
#include "base/log.hpp"

namespace cv::hosted {

Status serveUntilCancelled(const Context& ctx, net::Server& http, Duration grace, const std::string& tag) {
  Context served = ctx.child();  // ends with ctx, or when serving ends by itself
  Status result = ok();
  std::jthread serving([&] {
    if (!runGuarded(tag, [&] { result = http.serve(); })) result = fail("serving ended by an exception");
    // Runs after an exception too; otherwise the wait below would last until ctx ends.
    served.cancel();
  });
  served.wait();
  bool stopped = ctx.done();
  if (stopped) {
    if (auto st = http.shutdown(grace); !st) CV_LOG("{} shutdown: {}", tag, st.error());
  }
  // The thread writes result, so it must have ended before result is read.
  serving.join();
  if (stopped || (!result && result.error().is(net::errServerClosed()))) return ok();
  return result;
}

Status serveBeside(const Context& ctx, net::Server& http, Duration grace, const std::string& tag,
                   std::vector<Task> tasks) {
  Status served = serveUntilCancelled(ctx, http, grace, tag);
  for (auto& t : tasks) t.stop();
  return served;
}

}  // namespace cv::hosted
