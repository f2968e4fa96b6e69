#pragma once
// Internal to net/: an upstream's reply as a proxy passes it on. The head loses the fields
// of the hop; the body goes on as it comes, chunked towards the client when its length is
// not known. Interim (1xx) replies are dropped.
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace cv::net {

class ForwardWatcher;

class ReplyRelay {
 public:
  // `headRequest`: the reply has no body whatever its fields say.
  ReplyRelay(bool headRequest, size_t headerLimit);
  ~ReplyRelay();
  ReplyRelay(const ReplyRelay&) = delete;
  ReplyRelay& operator=(const ReplyRelay&) = delete;

  // Takes what it can of `in` (the upstream's bytes; taken ones are removed) and appends
  // the client's bytes to `out`. `keepAlive` is asked once, as the head goes out: false
  // puts "Connection: close" in it. Fails with the reason the reply cannot be passed on.
  Status feed(std::string& in, std::string& out, const std::function<bool()>& keepAlive);
  // The upstream ended its side: completes a reply framed by that end, fails otherwise.
  Status end(std::string& out);

  // Shows the reply to `watcher` (which must outlive the relay): its head as it arrives,
  // and its body bytes. A head the watcher declines stops the relay: nothing more goes
  // out, and declined() says so. An accepted head goes out with the body's first bytes
  // (or at the reply's end), so headSent() stays false until then.
  void watch(ForwardWatcher* watcher);
  bool declined() const;
  // The reply's status once its head was read; 0 before.
  int status() const;

  bool headSent() const;
  bool done() const;
  // The reply allows another request on the upstream connection.
  bool upstreamKeepAlive() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::net
