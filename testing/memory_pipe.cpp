/*
 * Connects two stream ends through shared, mutex-guarded buffers, and runs an HTTP handler over
 * such pairs. Each dial makes a pair, gives one end to the client and serves the other on its own
 * thread. The server keeps its ends and threads until destruction, which closes the ends so that
 * blocked reads return and the threads can be joined.
 */
#include "testing/memory_pipe.hpp"

#include <condition_variable>
#include <string>

namespace cv::testing {
namespace {

// Both directions of one pipe under one lock.
struct PipeState {
  // Each direction records which side closed, because a closed writer still lets buffered bytes be
  // read, while a closed reader makes reads fail.
  struct Direction {
    std::string bytes;
    bool writerClosed = false;
    bool readerClosed = false;
  };
  std::mutex mu;  // guards both directions
  std::condition_variable changed;
  Direction toB;
  Direction toA;
};

class PipeEnd final : public net::ByteStream {
 public:
  // The references point into the shared state, which s_ keeps alive even after the other end is
  // destroyed.
  PipeEnd(std::shared_ptr<PipeState> s, PipeState::Direction& in, PipeState::Direction& out)
      : s_(std::move(s)), in_(in), out_(out) {}
  ~PipeEnd() override { close(); }

  Result<size_t> read(char* buf, size_t cap) override {
    std::unique_lock lock(s_->mu);
    // The reader's own close is part of the condition, so close() from another thread wakes a
    // blocked read.
    s_->changed.wait(lock, [&] { return !in_.bytes.empty() || in_.writerClosed || in_.readerClosed; });
    if (in_.readerClosed) return fail("read on closed pipe");
    // With "hello" buffered and cap 3, reads give 3, then 2, and 0 (end of stream) only once the
    // writer has closed.
    size_t n = std::min(cap, in_.bytes.size());
    in_.bytes.copy(buf, n);
    in_.bytes.erase(0, n);
    return n;
  }

  // Never waits for the reader: the buffer grows as needed.
  Status write(std::string_view data) override {
    std::lock_guard lock(s_->mu);
    if (out_.writerClosed || out_.readerClosed) return fail("write on closed pipe");
    out_.bytes.append(data);
    s_->changed.notify_all();
    return ok();
  }

  void close() override {
    std::lock_guard lock(s_->mu);
    in_.readerClosed = true;
    out_.writerClosed = true;
    s_->changed.notify_all();
  }

  std::string remoteAddress() const override { return "pipe"; }

 private:
  std::shared_ptr<PipeState> s_;
  PipeState::Direction& in_;
  PipeState::Direction& out_;
};

}  // namespace

StreamPair memoryPipe() {
  auto s = std::make_shared<PipeState>();
  StreamPair p;
  // The ends are crossed: what `a` writes to toB is what `b` reads.
  p.a = std::make_unique<PipeEnd>(s, s->toA, s->toB);
  p.b = std::make_unique<PipeEnd>(s, s->toB, s->toA);
  return p;
}

PipeServer::PipeServer(net::Handler handler) : handler_(std::move(handler)) {}

PipeServer::~PipeServer() {
  ctx_.cancel();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& end : serverEnds_) end->close();
    // The threads are joined outside the lock, so a handler that calls dials() can still finish.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

// The returned function holds `this` and must not be called after the server is gone.
net::StreamDialer PipeServer::dialer() {
  return [this](const Context&, const std::string&, int) -> Result<std::unique_ptr<net::ByteStream>> {
    StreamPair pipe = memoryPipe();
    // Shared by the list and the thread, so the destructor can close an end that is still being
    // served.
    std::shared_ptr<net::ByteStream> serverEnd = std::move(pipe.b);
    std::lock_guard lock(mu_);
    serverEnds_.push_back(serverEnd);
    threads_.emplace_back([this, serverEnd] { net::serveStream(*serverEnd, handler_, ctx_); });
    return std::move(pipe.a);
  };
}

// Ends are not removed when a connection finishes, so this counts all dials so far.
int PipeServer::dials() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(serverEnds_.size());
}

}  // namespace cv::testing
