#pragma once
// Internal to net/: the server's side of a reply on one connection. The head and the first
// body bytes leave in one write; small writes gather until 32 KiB or a flush; a body whose
// end is known before anything was sent gets a Content-Length, any other is chunked.
#include <functional>
#include <memory>
#include <string>

#include "net/conn.hpp"
#include "net/server.hpp"

namespace cv::net {

// Pending reply bytes are sent once they reach this size, or on flush.
inline constexpr size_t kWriteBufferBytes = 32 * 1024;

struct ReplyContext {
  bool head = false;      // HEAD request: no body is sent
  bool http11 = true;     // chunked replies need HTTP/1.1
  bool keepAlive = true;  // what the client asked for
  std::function<bool()> serverClosing;
  std::function<void()> clientGone;  // a write failed
  // Hands the connection over once the header went out; null where that is not allowed.
  std::function<Result<std::unique_ptr<InterruptibleStream>>()> takeOver;
};

class ReplyWriter final : public ResponseWriter {
 public:
  ReplyWriter(Conn& conn, ReplyContext rc) : conn_(conn), rc_(std::move(rc)), keepAlive_(rc_.keepAlive) {}

  Headers& headers() override { return headers_; }
  void writeHeader(int status) override;
  Status write(std::string_view data) override;
  Status flush() override;
  bool wroteHeader() const override { return wroteHeader_; }
  int status() const override { return status_; }
  void abort(bool reset) override {
    aborted_ = true;
    reset_ = reset_ || reset;
  }
  Result<std::unique_ptr<InterruptibleStream>> takeOver() override;

  bool taken() const { return taken_; }
  bool aborted() const { return aborted_; }
  bool resetRequested() const { return reset_; }
  bool committed() const { return committed_; }
  bool keepAlive() const { return keepAlive_ && !aborted_ && !failed_; }
  // The connection ends after this reply; a reply not yet sent says so to the client.
  void closeAfterReply() { keepAlive_ = false; }
  // A handler that threw before anything was sent gets a plain 500 instead.
  void replaceWithServerError();
  // Completes the reply once the handler has returned.
  Status finish();

 private:
  Status usable();
  Status sendFailed(const Error& e);
  // Decides the framing and puts the status line and fields in front of the body.
  Status commit(bool final);
  // Frames body bytes into the outgoing buffer (or sends a large piece straight away).
  Status frame(std::string_view data);
  Status sendOut();

  Conn& conn_;
  ReplyContext rc_;
  Headers headers_;
  int status_ = 0;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool keepAlive_;
  bool aborted_ = false;
  bool taken_ = false;
  bool reset_ = false;
  bool failed_ = false;
  Error err_;
  int64_t declaredLength_ = -1;
  int64_t written_ = 0;
  std::string pending_;  // body bytes written before the framing was decided
  std::string out_;      // framed bytes waiting to go out
};

// A chunk's size line of chunked coding, in hex.
void appendChunkSize(std::string& out, size_t n);
// The status line, the fields (a Date added when they have none) and the blank line.
void appendReplyHead(std::string& out, int status, const Headers& headers);

// A plain-text error reply that ends the connection.
void sendPlainError(Conn& conn, int status, std::string_view text);

}  // namespace cv::net
