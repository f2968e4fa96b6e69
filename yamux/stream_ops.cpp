// What a stream does on the session's state: reading with window updates, writing within
// the peer's window, half and full close, reset.
#include <algorithm>
#include <cstring>

#include "yamux/errors.hpp"
#include "yamux/session_core.hpp"

namespace cv::yamux::detail {

Result<size_t> SessionCore::readStream(StreamState& s, char* buf, size_t cap) {
  if (cap == 0) return size_t{0};
  std::unique_lock lock(mu_);
  s.readable.wait(lock, [&] { return s.buffered > 0 || s.remoteClosed || s.failure || s.localReadClosed; });
  if (s.localReadClosed) return fail(errStreamClosed());
  if (s.buffered == 0) {
    if (s.failure) return fail(*s.failure);
    return size_t{0};  // the peer's FIN, after everything it sent
  }
  size_t copied = 0;
  while (copied < cap && !s.chunks.empty()) {
    const std::string& front = s.chunks.front();
    size_t take = std::min(cap - copied, front.size() - s.frontOffset);
    std::memcpy(buf + copied, front.data() + s.frontOffset, take);
    copied += take;
    s.frontOffset += take;
    if (s.frontOffset == front.size()) {
      s.chunks.pop_front();
      s.frontOffset = 0;
    }
  }
  s.buffered -= copied;
  // Give the window back once a quarter of it is free again: early enough that a fast
  // sender never waits for it on a short path.
  const uint32_t maxWindow = std::max(cfg_.maxStreamWindow, kInitialStreamWindow);
  if (!s.remoteClosed && !s.failure) {
    uint64_t room = maxWindow - std::min<uint64_t>(maxWindow, s.buffered + s.recvWindow);
    if (room >= maxWindow / 4) {
      s.recvWindow += static_cast<uint32_t>(room);
      queueLocked(Header{.type = FrameType::WindowUpdate, .streamId = s.id, .length = static_cast<uint32_t>(room)});
    }
  }
  return copied;
}

Status SessionCore::writeStream(StreamState& s, std::string_view data) {
  while (!data.empty()) {
    size_t n;
    {
      std::unique_lock lock(mu_);
      s.writable.wait(lock, [&] { return s.sendWindow > 0 || s.failure || s.localWriteClosed; });
      if (s.failure) return fail(*s.failure);
      if (s.localWriteClosed) return fail(errStreamClosed());
      n = std::min<size_t>(data.size(), s.sendWindow);
      s.sendWindow -= static_cast<uint32_t>(n);
    }
    if (Status st = writeFrame(Header{.type = FrameType::Data, .streamId = s.id, .length = static_cast<uint32_t>(n)},
                               data.substr(0, n));
        !st)
      return st;
    data.remove_prefix(n);
  }
  return ok();
}

void SessionCore::closeStreamWrite(const std::shared_ptr<StreamState>& s) {
  {
    std::lock_guard lock(mu_);
    if (s->localWriteClosed || s->failure) return;
    s->localWriteClosed = true;
    s->writable.notify_all();
    queueLocked(Header{.type = FrameType::WindowUpdate, .flags = kFlagFin, .streamId = s->id});
    if (s->remoteClosed) removeLocked(s);
  }
  runCancels();
}

void SessionCore::closeStream(const std::shared_ptr<StreamState>& s) {
  {
    std::lock_guard lock(mu_);
    if (s->localReadClosed && s->localWriteClosed) return;
    if (s->failure || s->removed) {
      s->localReadClosed = s->localWriteClosed = true;
    } else if (!s->remoteClosed && s->buffered > 0 && !s->localWriteClosed) {
      // Closed with the peer's bytes unread and nothing said: it is told at once instead of
      // being left to fill a window nobody reads. (After our FIN, a reset could overtake
      // what we wrote.)
      queueLocked(Header{.type = FrameType::WindowUpdate, .flags = kFlagRst, .streamId = s->id});
      failStreamLocked(*s, errStreamClosed());
      removeLocked(s);
    } else {
      if (!s->localWriteClosed)
        queueLocked(Header{.type = FrameType::WindowUpdate, .flags = kFlagFin, .streamId = s->id});
      s->localWriteClosed = true;
      if (s->remoteClosed) {
        removeLocked(s);
      } else {
        std::weak_ptr<SessionCore> weak = weak_from_this();
        std::weak_ptr<StreamState> weakStream = s;
        s->closeTimer = clock().afterFunc(cfg_.streamCloseTimeout, [weak, weakStream] {
          auto self = weak.lock();
          auto st = weakStream.lock();
          if (!self || !st) return;
          {
            std::lock_guard l(self->mu_);
            if (st->removed) return;
            // The peer never finished its side: stop waiting for it.
            self->queueLocked(Header{.type = FrameType::WindowUpdate, .flags = kFlagRst, .streamId = st->id});
            self->failStreamLocked(*st, errStreamClosed());
            self->removeLocked(st);
          }
          self->runCancels();
        });
      }
    }
    s->localReadClosed = true;
    s->chunks.clear();
    s->buffered = 0;
    s->readable.notify_all();
    s->writable.notify_all();
  }
  runCancels();
}

void SessionCore::resetStream(const std::shared_ptr<StreamState>& s) {
  {
    std::lock_guard lock(mu_);
    if (!s->failure && !s->removed)
      queueLocked(Header{.type = FrameType::WindowUpdate, .flags = kFlagRst, .streamId = s->id});
    failStreamLocked(*s, errStreamClosed());
    if (!s->removed || streams_.contains(s->id)) removeLocked(s);
    s->localReadClosed = s->localWriteClosed = true;
    s->chunks.clear();
    s->buffered = 0;
  }
  runCancels();
}

}  // namespace cv::yamux::detail
