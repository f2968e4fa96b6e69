/*
 * Runs the sending half and the lifetime of a multiplexed session: opening and accepting streams,
 * pings, keep-alive and shutdown. Control frames are encoded into one queue under mu_ and leave
 * either through the send thread or ahead of the next data frame, with writeMu_ keeping the two
 * kinds of writer apart. The receive thread feeds the same stream table, accept queue and ping
 * table. The first shutdown fixes the error that later calls report. Contexts that must end are
 * only collected under mu_; runCancels() ends them once it is released.
 */
#include "yamux/session_core.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "yamux/errors.hpp"

namespace cv::yamux::detail {

SessionCore::SessionCore(Role role, std::unique_ptr<net::ByteStream> conn, Config cfg)
    : role_(role), cfg_(std::move(cfg)), conn_(std::move(conn)), nextStreamId_(role == Role::Client ? 1 : 2) {
  // Half of this size, 32768 bytes, is the point from which readExact() bypasses the buffer.
  recvBuffer_.resize(64 * 1024);
}

SessionCore::~SessionCore() = default;

// The threads hold a plain `this`, so they must have stopped before the object goes. Call it only
// once a shared_ptr owns the object: until then weak_from_this() is empty and the time-out
// callbacks would do nothing.
void SessionCore::startThreads() {
  recvTask_ = Task::start(threadsCtx_, [this](const Context&) { recvLoop(); }, "[yamux] receive");
  sendTask_ = Task::start(threadsCtx_, [this](const Context&) { sendLoop(); }, "[yamux] send");
  if (cfg_.enableKeepAlive)
    keepAliveTask_ = Task::start(threadsCtx_, [this](const Context& ctx) { keepAliveLoop(ctx); }, "[yamux] keepalive");
}

void SessionCore::joinThreads() {
  shutdown(errSessionShutdown());
  // A session that already ended with a GoAway leaves its connection to the send thread, and the
  // shutdown above then returns early; closing here frees a read or write that still blocks.
  conn_->close();
  threadsCtx_.cancel();
  keepAliveTask_.stop();
  sendTask_.stop();
  recvTask_.stop();
}

void SessionCore::shutdown(const Error& why, std::optional<GoAwayCode> goAway) {
  {
    std::lock_guard lock(mu_);
    // The first reason wins; a read error caused by our own close cannot replace it.
    if (closed_) return;
    closed_ = true;
    closeError_ = why;
    for (auto& [id, s] : streams_) failStreamLocked(*s, why);
    // A stream waiting for accept() is usually in both containers, one reset while waiting only in
    // this one. Failing a stream twice keeps its first failure.
    for (auto& s : acceptQueue_) failStreamLocked(*s, why);
    streams_.clear();
    acceptQueue_.clear();
    for (auto& [id, p] : pings_) cancels_.push_back(p->answered);
    pings_.clear();
    controlQueue_.clear();
    controlFrames_ = 0;
    if (goAway) {
      // Appended directly, because queueLocked() drops frames once closed_ is set.
      appendHeader(controlQueue_, Header{.type = FrameType::GoAway, .length = static_cast<uint32_t>(*goAway)});
    }
    acceptable_.notify_all();
    openSlotFree_.notify_all();
    sendWanted_.notify_all();
  }
  runCancels();
  done_.cancel();
  // The send thread closes the connection once the GoAway is out; otherwise close it now.
  if (!goAway) conn_->close();
}

void SessionCore::runCancels() {
  std::vector<Context> due;
  {
    std::lock_guard lock(mu_);
    due.swap(cancels_);
  }
  // Outside the mutex: what hangs on a stream's end may close the stream.
  for (auto& c : due) c.cancel();
}

// Leaves the table entry to the caller, who may be iterating over it. The caller must also call
// runCancels() after releasing mu_, or the two contexts never end.
void SessionCore::failStreamLocked(StreamState& s, const Error& why) {
  if (!s.failure) s.failure = why;
  s.removed = true;
  if (s.openTimer) s.openTimer->stop();
  if (s.closeTimer) s.closeTimer->stop();
  s.readable.notify_all();
  s.writable.notify_all();
  cancels_.push_back(s.done);
  cancels_.push_back(s.peerDone);
}

bool SessionCore::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Error SessionCore::closeError() const {
  std::lock_guard lock(mu_);
  return closeError_;
}

size_t SessionCore::numStreams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

// The part of the window beyond the protocol's initial one. A configured maximum at or below the
// initial window gives 0 instead of an unsigned wrap-around.
uint32_t SessionCore::windowGrowth() const {
  return cfg_.maxStreamWindow > kInitialStreamWindow ? cfg_.maxStreamWindow - kInitialStreamWindow : 0;
}

void SessionCore::queueLocked(const Header& h) {
  if (closed_ || overflowed_) return;
  // With a limit of 3 the fourth waiting frame trips this. The count restarts at 0 whenever a
  // writer takes the queue, so it measures frames waiting, not frames sent.
  if (++controlFrames_ > cfg_.maxPendingControlFrames) {
    // The peer makes us answer faster than it reads: the send thread ends the session
    // rather than let the queue grow.
    overflowed_ = true;
    controlQueue_.clear();
    sendWanted_.notify_one();
    return;
  }
  appendHeader(controlQueue_, h);
  sendWanted_.notify_one();
}

void SessionCore::removeLocked(const std::shared_ptr<StreamState>& s) {
  releaseOpenSlotLocked(*s);
  if (s->openTimer) s->openTimer->stop();
  if (s->closeTimer) s->closeTimer->stop();
  s->removed = true;
  // Only this stream's entry: the peer may have opened a new stream with a reused id.
  if (auto it = streams_.find(s->id); it != streams_.end() && it->second == s) streams_.erase(it);
  cancels_.push_back(s->done);
}

void SessionCore::releaseOpenSlotLocked(StreamState& s) {
  // The flag makes a second release harmless: an ACK, a reset and a removal may each try, but
  // pendingOpens_ drops once per open.
  if (!s.holdsOpenSlot) return;
  s.holdsOpenSlot = false;
  --pendingOpens_;
  openSlotFree_.notify_one();
}

// --- sending ---------------------------------------------------------------------------

Status SessionCore::writeRaw(const std::string& bytes) {
  // Call with writeMu_ held. Serials start at 1 and 0 means no write is running, so a timer that
  // fires late for write 7 while write 8 runs sees a different number and leaves the session
  // alone.
  uint64_t serial = ++writeSerial_;
  writeInProgress_ = serial;
  std::weak_ptr<SessionCore> weak = weak_from_this();
  auto timer = clock().afterFunc(cfg_.connectionWriteTimeout, [weak, serial] {
    auto self = weak.lock();
    if (!self || self->writeInProgress_ != serial) return;
    self->shutdown(errWriteTimeout());
    // Closes even if the session had already ended, for the stalled write may be the final GoAway.
    self->conn_->close();
  });
  Status st = conn_->write(bytes);
  writeInProgress_ = 0;
  timer->stop();
  return st;
}

Status SessionCore::writeFrame(const Header& h, std::string_view payload) {
  std::lock_guard writing(writeMu_);
  sendBuffer_.clear();
  {
    std::lock_guard lock(mu_);
    // Checked before the swap, so a GoAway queued by shutdown() stays there for the send thread.
    if (closed_) return fail(closeError_);
    // Frames queued before this one (a SYN, an ACK, window updates) go first.
    sendBuffer_.swap(controlQueue_);
    controlFrames_ = 0;
  }
  appendHeader(sendBuffer_, h);
  sendBuffer_.append(payload);
  Status st = writeRaw(sendBuffer_);
  if (!st) {
    shutdown(st.error().wrap("yamux: write"));
    // Reports the session's first error, which may be a write time-out rather than this write's
    // own failure.
    return fail(closeError());
  }
  return ok();
}

void SessionCore::sendLoop() {
  std::string batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      sendWanted_.wait(lock, [&] { return !controlQueue_.empty() || closed_ || overflowed_; });
      if (overflowed_ && !closed_) {
        lock.unlock();
        shutdown(Error("yamux: too many frames waiting to be sent"));
        return;
      }
      if (controlQueue_.empty()) return;  // closed, nothing left to say
    }
    // mu_ had to be released first, since writeMu_ is taken before it. The queue is therefore
    // looked at again below and may be empty by now.
    std::lock_guard writing(writeMu_);
    bool closeAfter;
    {
      std::lock_guard lock(mu_);
      batch.clear();
      batch.swap(controlQueue_);  // a data writer may have taken it meanwhile
      controlFrames_ = 0;
      closeAfter = closed_;
    }
    if (!batch.empty()) {
      if (Status st = writeRaw(batch); !st) {
        shutdown(st.error().wrap("yamux: write"));
        // If the session was already closed, the shutdown above did nothing, and the connection
        // still has to be closed.
        conn_->close();
        return;
      }
    }
    if (closeAfter) {  // the last words of a failed session (a GoAway) are out
      conn_->close();
      return;
    }
  }
}

void SessionCore::keepAliveLoop(const Context& ctx) {
  while (sleepFor(ctx, cfg_.keepAliveInterval, clock())) {
    if (closed()) return;
    auto rtt = ping(ctx);
    if (!rtt) {
      // A ping cut short by the session's own end is no keep-alive failure.
      if (ctx.done() || closed()) return;
      shutdown(Error::withCause("yamux: keepalive failed: " + rtt.error().message(), errKeepAliveFailed()));
      return;
    }
  }
}

// Three things end the wait: the answer, the limit, and shutdown(). All cancel `answered`, so only
// `ok`, which handlePing() sets under mu_, tells an answer from the rest.
Result<Duration> SessionCore::ping(const Context& ctx) {
  auto wait = std::make_shared<PingWait>();
  uint32_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(closeError_);
    id = nextPingId_++;
    pings_[id] = wait;
    queueLocked(Header{.type = FrameType::Ping, .flags = kFlagSyn, .length = id});
  }
  auto start = clock().now();
  Context limit = ctx.withTimeout(cfg_.connectionWriteTimeout, clock());
  {
    CancelHook hook = limit.onCancel([wait] { wait->answered.cancel(); });
    wait->answered.wait();
  }
  std::lock_guard lock(mu_);
  // Needed after a time-out; an answer or a shutdown has already taken the entry out.
  pings_.erase(id);
  if (wait->ok) return clock().now() - start;
  if (closed_) return fail(closeError_);
  if (ctx.done()) return fail(ctx.err());
  return fail("yamux: ping timed out");
}

// --- opening and accepting ---------------------------------------------------------------

Result<std::shared_ptr<StreamState>> SessionCore::open(const Context& ctx) {
  // Declared before the lock, so the hook is removed only after the lock is released.
  CancelHook hook = ctx.onCancel([this] {
    // Locking before the notify closes the gap in which a waiter has checked ctx but does not
    // sleep yet and would miss the wake-up.
    std::lock_guard l(mu_);
    openSlotFree_.notify_all();
  });
  std::unique_lock lock(mu_);
  openSlotFree_.wait(lock, [&] { return closed_ || remoteGoAway_ || ctx.done() || pendingOpens_ < cfg_.acceptBacklog; });
  if (closed_) return fail(closeError_);
  if (remoteGoAway_) return fail(errRemoteGoAway());
  if (ctx.done()) return fail(ctx.err().wrap("yamux: open"));
  // The counter has 64 bits so that it cannot wrap: a client's last id is 4294967295, and the next
  // value, 4294967297, is refused here.
  if (nextStreamId_ > 0xFFFFFFFFull) return fail("yamux: stream ids exhausted");
  if (streams_.size() >= cfg_.maxStreams) return fail("yamux: too many streams");
  auto s = std::make_shared<StreamState>(static_cast<uint32_t>(nextStreamId_));
  nextStreamId_ += 2;
  s->holdsOpenSlot = true;
  s->recvWindow += windowGrowth();  // announced with the SYN
  ++pendingOpens_;
  streams_[s->id] = s;
  queueLocked(Header{.type = FrameType::WindowUpdate, .flags = kFlagSyn, .streamId = s->id, .length = windowGrowth()});
  std::weak_ptr<SessionCore> weak = weak_from_this();
  std::weak_ptr<StreamState> weakStream = s;
  s->openTimer = clock().afterFunc(cfg_.streamOpenTimeout, [weak, weakStream] {
    auto self = weak.lock();
    auto st = weakStream.lock();
    if (!self || !st) return;
    {
      std::lock_guard l(self->mu_);
      // An ACK or removal may win the race against a timer that is already firing.
      if (st->acked || st->removed) return;
    }
    // A peer that never takes a stream is gone; the session cannot trust it any more.
    self->shutdown(Error("yamux: stream open timed out"));
  });
  return s;
}

Result<std::shared_ptr<StreamState>> SessionCore::accept(const Context& ctx) {
  CancelHook hook = ctx.onCancel([this] {
    std::lock_guard l(mu_);
    acceptable_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    acceptable_.wait(lock, [&] { return closed_ || ctx.done() || !acceptQueue_.empty(); });
    if (closed_) return fail(closeError_);
    if (ctx.done()) return fail(ctx.err().wrap("yamux: accept"));
    auto s = std::move(acceptQueue_.front());
    acceptQueue_.pop_front();
    if (s->removed) continue;  // reset while it waited
    s->acked = true;
    // Data may have arrived already: the ACK only adds what our window grows by.
    s->recvWindow += windowGrowth();
    queueLocked(Header{.type = FrameType::WindowUpdate, .flags = kFlagAck, .streamId = s->id, .length = windowGrowth()});
    return s;
  }
}

Status SessionCore::goAway() {
  std::lock_guard lock(mu_);
  if (closed_) return fail(closeError_);
  // From here acceptIncoming() refuses new streams; those already queued can still be accepted.
  localGoAway_ = true;
  queueLocked(Header{.type = FrameType::GoAway, .length = static_cast<uint32_t>(GoAwayCode::Normal)});
  return ok();
}

}  // namespace cv::yamux::detail
