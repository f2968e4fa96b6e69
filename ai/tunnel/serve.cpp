#include "ai/tunnel/serve.hpp"

#include <list>
#include <mutex>
#include <thread>

#include "base/guarded_call.hpp"
#include "net/server.hpp"
#include "ai/tunnel/forward.hpp"
#include "yamux/session.hpp"

namespace cv::tunnel {
namespace {

// The stream tasks of one session; finished ones are joined as new ones start.
class StreamTasks {
 public:
  ~StreamTasks() { joinAll(); }
  size_t running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  void start(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    reapLocked();
    ++running_;
    auto it = tasks_.emplace(tasks_.end());
    it->thread = std::thread([this, it, fn = std::move(fn)] {
      runGuarded("[tunnel] stream", fn);
      std::lock_guard l(mu_);
      --running_;
      it->finished = true;
    });
  }
  void joinAll() {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    for (auto& e : all) e.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    bool finished = false;
  };
  void reapLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->finished) {
        it->thread.join();  // its body has returned; only the thread's exit remains
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;  // guards tasks_ and running_
  std::list<Entry> tasks_;
  size_t running_ = 0;
};

void serveOneStream(yamux::Stream& stream, const Context& sessionCtx, const Resolver& resolver,
                    LocalClients& clients) {
  // Each stream carries one request and then its reply: an endpoint that finishes or resets
  // its side before the reply is complete has given up (as has a session that ends), and
  // the local request is cancelled.
  Context streamCtx = sessionCtx.child();
  CancelHook gone = stream.peerDone().onCancel([streamCtx] { streamCtx.cancel(); });
  net::serveStream(
      stream, [&](net::Request& req, net::ResponseWriter& w) { forwardRequest(req, w, resolver, clients); },
      streamCtx);
  gone.reset();
  stream.close();
}

// A stream beyond the in-flight cap gets its answer at once, without a thread. Its request
// is left unread; the FIN (not a reset) lets the endpoint read the answer first.
void writeBusy(yamux::Stream& stream) {
  constexpr std::string_view kBody = "tunnel busy: too many requests in flight";
  (void)stream.write("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Length: " + std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" +
                     std::string(kBody));
  stream.closeWrite();
}

}  // namespace

Status serve(const Context& ctx, std::unique_ptr<net::ByteStream> conn, const Resolver& resolver,
             const ServeOptions& opts) {
  auto session = yamux::Session::client(std::move(conn), opts.yamux);
  CancelHook stop = ctx.onCancel([&session] { session->close(); });
  LocalClients clients;
  Context streamsCtx = ctx.child();
  StreamTasks tasks;
  Error why;
  for (;;) {
    auto accepted = session->accept(ctx);
    if (!accepted) {
      why = accepted.error();
      break;
    }
    std::shared_ptr<yamux::Stream> stream = std::move(*accepted);
    if (tasks.running() >= opts.maxInFlightStreams) {
      writeBusy(*stream);
      continue;
    }
    tasks.start([stream, streamsCtx, &resolver, &clients] { serveOneStream(*stream, streamsCtx, resolver, clients); });
  }
  stop.reset();
  session->close();
  streamsCtx.cancel();
  tasks.joinAll();
  return fail(why);
}

}  // namespace cv::tunnel
