#pragma once
// Tests only: the far end of a session's connection, spoken frame by frame by the test. A
// thread collects what the session writes, so every wait for a frame is bounded.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "net/http.hpp"
#include "yamux/frame.hpp"

namespace cv::yamux::testing {

struct Frame {
  Header header;
  std::string payload;
};

class RawPeer {
 public:
  explicit RawPeer(std::unique_ptr<net::ByteStream> conn) : conn_(std::move(conn)) {
    reader_ = std::thread([this] { readLoop(); });
  }
  ~RawPeer() {
    conn_->close();
    reader_.join();
  }

  Status send(const Header& h, std::string_view payload = {}) {
    std::string bytes;
    appendHeader(bytes, h);
    bytes.append(payload);
    return conn_->write(bytes);
  }
  Status sendRaw(std::string_view bytes) { return conn_->write(bytes); }
  void close() { conn_->close(); }

  // The next frame the session sent that `match` accepts (others are skipped); nullopt
  // when none came within the time or the connection ended first.
  template <class Match>
  std::optional<Frame> next(Match match, std::chrono::seconds within = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      while (!frames_.empty()) {
        Frame f = std::move(frames_.front());
        frames_.pop_front();
        if (match(f)) return f;
      }
      if (ended_) return std::nullopt;
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && frames_.empty()) return std::nullopt;
    }
  }
  std::optional<Frame> next() {
    return next([](const Frame&) { return true; });
  }
  // True once the session closed the connection (within the time).
  bool waitEnded(std::chrono::seconds within = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, within, [&] { return ended_; });
  }

 private:
  Status readExact(char* p, size_t n) {
    while (n > 0) {
      auto got = conn_->read(p, n);
      if (!got) return fail(got.error());
      if (*got == 0) return fail("end");
      p += *got;
      n -= *got;
    }
    return ok();
  }
  void readLoop() {
    for (;;) {
      char raw[kHeaderSize];
      if (!readExact(raw, sizeof raw)) break;
      auto h = decodeHeader(std::string_view(raw, sizeof raw));
      if (!h) break;
      Frame f{*h, {}};
      if (h->type == FrameType::Data) {
        f.payload.resize(h->length);
        if (!readExact(f.payload.data(), h->length)) break;
      }
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(f));
      changed_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }

  std::unique_ptr<net::ByteStream> conn_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Frame> frames_;
  bool ended_ = false;
  std::thread reader_;
};

inline auto isGoAway(GoAwayCode code) {
  return [code](const Frame& f) {
    return f.header.type == FrameType::GoAway && f.header.length == static_cast<uint32_t>(code);
  };
}
inline auto hasFlag(uint32_t streamId, Flag flag) {
  return [streamId, flag](const Frame& f) { return f.header.streamId == streamId && f.header.has(flag); };
}

}  // namespace cv::yamux::testing
