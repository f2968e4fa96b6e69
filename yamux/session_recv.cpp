// The receive side of a session: one thread reads frames and hands them out.
#include <algorithm>
#include <cstring>

#include "yamux/errors.hpp"
#include "yamux/session_core.hpp"

namespace cv::yamux::detail {
namespace {

// The errProtocol() cause is what recvLoop() looks for when it decides whether the peer gets a
// GoAway before the connection closes.
Error protocolError(std::string what) { return Error::withCause("yamux: protocol error: " + what, errProtocol()); }

}  // namespace

// The only reader of the connection, so the receive buffer needs no lock. Each failure ends both
// the loop and the session; if the session had already ended, shutdown() keeps the earlier reason.
void SessionCore::recvLoop() {
  for (;;) {
    char raw[kHeaderSize];
    if (Status st = readExact(raw, sizeof raw); !st) {
      shutdown(st.error());
      return;
    }
    auto h = decodeHeader(std::string_view(raw, sizeof raw));
    if (!h) {
      // After a bad header the next frame's start is unknown, so reading cannot go on.
      shutdown(Error::withCause(h.error().message(), errProtocol()), GoAwayCode::ProtocolError);
      return;
    }
    if (Status st = handleFrame(*h); !st) {
      if (st.error().is(errProtocol())) shutdown(st.error(), GoAwayCode::ProtocolError);
      else shutdown(st.error());
      return;
    }
  }
}

// Fills dst completely or fails. Take n = 100000 with 10000 bytes buffered: these are copied
// first, the other 90000 are read straight into dst, and once fewer than 32768 are missing the
// buffer is refilled, perhaps with the start of the next frame.
Status SessionCore::readExact(char* dst, size_t n) {
  while (n > 0) {
    if (recvStart_ < recvEnd_) {
      size_t take = std::min(n, recvEnd_ - recvStart_);
      std::memcpy(dst, recvBuffer_.data() + recvStart_, take);
      recvStart_ += take;
      dst += take;
      n -= take;
      continue;
    }
    // Large payloads go straight to their place; headers and small frames through the buffer.
    bool direct = n >= recvBuffer_.size() / 2;
    char* into = direct ? dst : recvBuffer_.data();
    auto got = conn_->read(into, direct ? n : recvBuffer_.size());
    if (!got) return fail(got.error().wrap("yamux: read"));
    // A read of zero bytes is the end of the connection, and since bytes are still wanted here it
    // is an error.
    if (*got == 0) return fail("yamux: connection closed by the peer");
    if (direct) {
      dst += *got;
      n -= *got;
    } else {
      recvStart_ = 0;
      recvEnd_ = *got;
    }
  }
  return ok();
}

Status SessionCore::handleFrame(const Header& h) {
  switch (h.type) {
    case FrameType::Data:
    case FrameType::WindowUpdate:
      return handleStreamFrame(h);
    case FrameType::Ping:
      handlePing(h);
      runCancels();
      return ok();
    case FrameType::GoAway: {
      std::lock_guard lock(mu_);
      remoteGoAway_ = true;
      // Opens waiting for a slot must wake up and fail, as the peer takes no more streams. Streams
      // already open go on after a normal GoAway.
      openSlotFree_.notify_all();
      if (h.length == static_cast<uint32_t>(GoAwayCode::ProtocolError))
        return fail("yamux: received protocol error go away");
      if (h.length == static_cast<uint32_t>(GoAwayCode::InternalError))
        return fail("yamux: received internal error go away");
      return ok();
    }
  }
  return ok();
}

// A ping's id travels in the length field and is sent back unchanged. For an answer, `ok` is set
// before the context is queued for cancelling, so the waiter in ping() finds it when it wakes.
void SessionCore::handlePing(const Header& h) {
  std::lock_guard lock(mu_);
  if (h.has(kFlagSyn)) {
    queueLocked(Header{.type = FrameType::Ping, .flags = kFlagAck, .length = h.length});
    return;
  }
  auto it = pings_.find(h.length);
  if (it == pings_.end()) return;  // late or unasked: nothing waits for it
  it->second->ok = true;
  cancels_.push_back(it->second->answered);
  pings_.erase(it);
}

Status SessionCore::acceptIncoming(const Header& h) {
  // Called with mu_ held.
  const bool fromClient = (h.streamId % 2) == 1;
  // A server takes only odd ids and a client only even ones. Id 2 sent to a server gives
  // fromClient false against true and fails; id 0 belongs to no stream.
  if (h.streamId == 0 || fromClient != (role_ == Role::Server))
    return fail(protocolError("stream " + std::to_string(h.streamId) + " opened with the wrong id"));
  if (streams_.contains(h.streamId))
    return fail(protocolError("duplicate stream " + std::to_string(h.streamId)));
  // A stream reset while waiting leaves the table at once but stays in acceptQueue_ until accept()
  // skips it, so it still counts against the backlog.
  if (localGoAway_ || streams_.size() >= cfg_.maxStreams || acceptQueue_.size() >= cfg_.acceptBacklog) {
    // Refused without ending the session; its data is read and dropped.
    queueLocked(Header{.type = FrameType::WindowUpdate, .flags = kFlagRst, .streamId = h.streamId});
    return ok();
  }
  auto s = std::make_shared<StreamState>(h.streamId);
  streams_[h.streamId] = s;
  acceptQueue_.push_back(s);
  acceptable_.notify_one();
  return ok();
}

// The caller holds mu_ and must call runCancels() after releasing it. One frame may carry several
// flags: ACK is handled first, and RST ends the stream without looking at FIN.
void SessionCore::applyFlagsLocked(const std::shared_ptr<StreamState>& s, uint16_t flags) {
  if ((flags & kFlagAck) && !s->acked) {
    s->acked = true;
    releaseOpenSlotLocked(*s);
    if (s->openTimer) s->openTimer->stop();
  }
  if (flags & kFlagRst) {
    failStreamLocked(*s, errStreamReset());
    releaseOpenSlotLocked(*s);
    // The caller found this stream in the table under the same lock, so the id cannot belong to
    // another one.
    streams_.erase(s->id);
    return;
  }
  if ((flags & kFlagFin) && !s->remoteClosed) {
    s->remoteClosed = true;
    s->readable.notify_all();
    cancels_.push_back(s->peerDone);
    if (s->localWriteClosed) removeLocked(s);
  }
}

// Works through a small stack buffer, so memory use does not depend on the announced length: 40000
// bytes go in steps of 16384, 16384 and 7232.
Status SessionCore::discardPayload(uint32_t length) {
  char sink[16 * 1024];
  while (length > 0) {
    uint32_t n = std::min<uint32_t>(length, sizeof sink);
    if (Status st = readExact(sink, n); !st) return st;
    length -= n;
  }
  return ok();
}

Status SessionCore::handleStreamFrame(const Header& h) {
  std::shared_ptr<StreamState> s;
  {
    std::lock_guard lock(mu_);
    if (h.has(kFlagSyn)) {
      if (Status st = acceptIncoming(h); !st) return st;
    }
    if (auto it = streams_.find(h.streamId); it != streams_.end()) s = it->second;
    if (s && h.type == FrameType::WindowUpdate) {
      // Added in 64 bits, because a 32-bit sum would wrap and pass the check: any window of at
      // least 1 plus 0xFFFFFFFF is too large.
      if (uint64_t{s->sendWindow} + h.length > 0xFFFFFFFFull)
        return fail(protocolError("window update overflows the send window"));
      s->sendWindow += h.length;
      if (h.length > 0) s->writable.notify_all();
    }
    // Checked before the payload's memory is allocated, so a peer cannot make us reserve more than
    // the window it was given.
    if (s && h.type == FrameType::Data && h.length > s->recvWindow)
      return fail(protocolError("receive window exceeded"));
    if (s) applyFlagsLocked(s, h.flags);
  }
  runCancels();
  if (h.type != FrameType::Data || h.length == 0) return ok();
  if (!s) {
    // A stream that is gone (or was refused): drop what the peer had in flight, which can
    // never be more than a whole window.
    if (h.length > std::max(cfg_.maxStreamWindow, kInitialStreamWindow))
      return fail(protocolError("data frame larger than any window"));
    return discardPayload(h.length);
  }
  std::string chunk(h.length, '\0');
  // Read without mu_, since it may block for long. The shared_ptr keeps the stream alive if it is
  // removed meanwhile, which is why its state is checked again below.
  if (Status st = readExact(chunk.data(), chunk.size()); !st) return st;
  std::lock_guard lock(mu_);
  s->recvWindow -= h.length;
  // After our close (or theirs) nobody reads: the bytes only use up their window.
  if (s->removed || s->localReadClosed || s->failure) return ok();
  s->buffered += chunk.size();
  s->chunks.push_back(std::move(chunk));
  s->readable.notify_all();
  return ok();
}

}  // namespace cv::yamux::detail
