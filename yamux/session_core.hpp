#pragma once
// Inside a yamux session (not for use outside yamux/): the shared state of the session and
// its streams under one mutex, the threads that receive, send control frames and ping.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/task.hpp"
#include "net/http.hpp"
#include "yamux/config.hpp"
#include "yamux/frame.hpp"

namespace cv::yamux::detail {

enum class Role { Client, Server };

// One stream's state; every field is guarded by the session's mutex.
struct StreamState {
  explicit StreamState(uint32_t streamId) : id(streamId) {}
  const uint32_t id;
  bool acked = false;            // the other side has taken the stream (or we took it)
  bool holdsOpenSlot = false;    // an open of ours that waits for its ACK
  bool localWriteClosed = false; // our FIN is queued
  bool localReadClosed = false;  // close(): what arrives from now on is dropped
  bool remoteClosed = false;     // the peer's FIN arrived
  bool removed = false;          // no longer in the session's table
  std::optional<Error> failure;  // reset, or the session ended
  std::deque<std::string> chunks;  // received, not yet read
  size_t frontOffset = 0;
  size_t buffered = 0;
  uint32_t recvWindow = kInitialStreamWindow;  // what the peer may still send
  uint32_t sendWindow = kInitialStreamWindow;  // what we may still send
  std::condition_variable readable;
  std::condition_variable writable;
  std::shared_ptr<Timer> openTimer;
  std::shared_ptr<Timer> closeTimer;
  Context done;      // ends once the stream can carry nothing more
  Context peerDone;  // ends once the peer sends nothing more (FIN, reset, session end)
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(Role role, std::unique_ptr<net::ByteStream> conn, Config cfg);
  ~SessionCore();
  void startThreads();
  // Ends the session (once): every stream fails with `why`. With a GoAway code that
  // frame goes out first, as far as the connection still takes writes.
  void shutdown(const Error& why, std::optional<GoAwayCode> goAway = std::nullopt);
  void joinThreads();

  Result<std::shared_ptr<StreamState>> open(const Context& ctx);
  Result<std::shared_ptr<StreamState>> accept(const Context& ctx);
  Status goAway();
  Result<Duration> ping(const Context& ctx);
  bool closed() const;
  Error closeError() const;
  const Context& done() const { return done_; }
  size_t numStreams() const;
  std::string remoteAddress() const { return conn_->remoteAddress(); }
  const Config& config() const { return cfg_; }

  // Stream operations (stream.cpp calls these).
  Result<size_t> readStream(StreamState& s, char* buf, size_t cap);
  Status writeStream(StreamState& s, std::string_view data);
  void closeStream(const std::shared_ptr<StreamState>& s);
  void closeStreamWrite(const std::shared_ptr<StreamState>& s);
  void resetStream(const std::shared_ptr<StreamState>& s);

 private:
  // receiving (session_recv.cpp)
  void recvLoop();
  Status readExact(char* dst, size_t n);
  Status handleFrame(const Header& h);
  Status handleStreamFrame(const Header& h);
  Status acceptIncoming(const Header& h);
  Status discardPayload(uint32_t length);
  void applyFlagsLocked(const std::shared_ptr<StreamState>& s, uint16_t flags);
  void handlePing(const Header& h);

  // sending (session_core.cpp)
  void sendLoop();
  void keepAliveLoop(const Context& ctx);
  void queueLocked(const Header& h);
  Status writeFrame(const Header& h, std::string_view payload);
  Status writeRaw(const std::string& bytes);
  void removeLocked(const std::shared_ptr<StreamState>& s);
  void failStreamLocked(StreamState& s, const Error& why);
  // Ends the stream contexts collected under the mutex, after releasing it.
  void runCancels();
  void releaseOpenSlotLocked(StreamState& s);
  uint32_t windowGrowth() const;
  Clock& clock() const { return cfg_.clock ? *cfg_.clock : systemClock(); }

  const Role role_;
  const Config cfg_;
  std::unique_ptr<net::ByteStream> conn_;
  Context done_;

  mutable std::mutex mu_;  // guards everything below but the receive buffer and writeMu_
  std::map<uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> acceptQueue_;
  std::condition_variable acceptable_;
  std::condition_variable openSlotFree_;
  size_t pendingOpens_ = 0;
  uint64_t nextStreamId_;
  bool closed_ = false;
  Error closeError_;
  bool localGoAway_ = false;
  bool remoteGoAway_ = false;
  std::string controlQueue_;  // encoded frames of our own, written before any data
  size_t controlFrames_ = 0;
  bool overflowed_ = false;
  std::vector<Context> cancels_;  // stream ends to signal once the mutex is released
  std::condition_variable sendWanted_;
  struct PingWait {
    Context answered;
    bool ok = false;
  };
  std::map<uint32_t, std::shared_ptr<PingWait>> pings_;
  uint32_t nextPingId_ = 0;

  // Serialises writes to the connection; taken before mu_, never while holding it.
  std::mutex writeMu_;
  std::string sendBuffer_;  // guarded by writeMu_
  std::atomic<uint64_t> writeSerial_{0};
  std::atomic<uint64_t> writeInProgress_{0};

  // The receive thread's own buffer.
  std::string recvBuffer_;
  size_t recvStart_ = 0;
  size_t recvEnd_ = 0;

  Context threadsCtx_;
  Task recvTask_;
  Task sendTask_;
  Task keepAliveTask_;
};

}  // namespace cv::yamux::detail
