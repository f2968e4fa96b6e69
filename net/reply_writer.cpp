/*
 * Turns a handler's status, fields and body into HTTP/1.1 bytes on a connection. Body bytes wait
 * in pending_ until they reach kWriteBufferBytes, flush is called or finish ends the reply; commit
 * then settles length, chunking and keep-alive once and builds the head in out_. From there frame
 * wraps each piece and sendOut writes out_ to the connection. A body still wholly pending at
 * finish gets a plain Content-Length, while one committed earlier without a declared length is
 * chunked, or ended by closing for a client older than HTTP/1.1.
 */
#include "net/reply_writer.hpp"

#include <charconv>
#include <ctime>

#include "base/text.hpp"
#include "net/request_head.hpp"

namespace cv::net {

namespace {

bool bodyAllowedForStatus(int status) { return !(status < 200 || status == 204 || status == 304); }

// The Date field, formatted once a second per thread rather than once a reply.
const std::string& httpDate() {
  // Per thread, so no lock is needed. The returned reference is to this copy, which a later call
  // may rewrite.
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt || cached.empty()) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

// Field names and values must not break the header block.
void appendHeaderSafe(std::string& out, std::string_view s) {
  // Only the bytes just added are looked at, and each bad one becomes a space: "a\r\nb" turns into
  // "a", two spaces, "b".
  size_t start = out.size();
  out.append(s);
  for (size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
}

// Judges by the first 512 bytes: an HTML opening in any letter case after leading space, else
// binary if a control byte other than tab, LF, CR or form feed occurs. Bytes from 0x80 up pass as
// text.
std::string sniffContentType(std::string_view body) {
  auto s = trimSpace(body.substr(0, 512));
  if (startsWith(toLower(s.substr(0, 14)), "<!doctype html") || startsWith(toLower(s.substr(0, 5)), "<html"))
    return "text/html; charset=utf-8";
  for (unsigned char c : body.substr(0, 512))
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace

// The size goes out in hex: 255 gives "ff\r\n". A size of 0 would begin the closing chunk, so
// frame skips empty data.
void appendChunkSize(std::string& out, size_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  out.append(buf, end);
  out.append("\r\n");
}

// The first status wins. One outside 100 to 999 becomes 500, which keeps the status line at three
// digits.
void ReplyWriter::writeHeader(int status) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = (status < 100 || status > 999) ? 500 : status;
}

Status ReplyWriter::write(std::string_view data) {
  if (auto st = usable(); !st) return st;
  if (!wroteHeader_) writeHeader(200);
  if (!bodyAllowedForStatus(status_)) return fail("http: request method or response status code does not allow body");
  if (data.empty()) return ok();
  // Content-Length is parsed in commit, which makes the same comparison for bytes written before
  // it. The piece is refused whole, before it is counted.
  if (declaredLength_ >= 0 && written_ + int64_t(data.size()) > declaredLength_)
    return fail("http: wrote more than the declared Content-Length");
  written_ += int64_t(data.size());
  // A HEAD reply's bytes are counted, so finish can announce their length, but not kept.
  if (rc_.head) return ok();
  if (!committed_) {
    pending_.append(data);
    if (pending_.size() < kWriteBufferBytes) return ok();
    // Must come before frame, as it decides on chunking, and before pending_ is emptied, as it
    // guesses the content type from it.
    if (auto st = commit(false); !st) return st;
    std::string body = std::move(pending_);
    pending_.clear();
    if (auto st = frame(body); !st) return st;
  } else if (auto st = frame(data); !st) {
    return st;
  }
  if (out_.size() >= kWriteBufferBytes) return sendOut();
  return ok();
}

// Sends the head even when no body was written yet. More may follow, so without a declared length
// the total stays unknown to commit.
Status ReplyWriter::flush() {
  if (auto st = usable(); !st) return st;
  if (!wroteHeader_) writeHeader(200);
  if (auto st = commit(false); !st) return st;
  if (!pending_.empty()) {
    std::string body = std::move(pending_);
    pending_.clear();
    if (auto st = frame(body); !st) return st;
  }
  return sendOut();
}

// Possible only before the head is built. The head, 101 unless a status was set, is sent before
// the stream is handed out, so it precedes whatever the new owner writes. Afterwards finish does
// nothing.
Result<std::unique_ptr<InterruptibleStream>> ReplyWriter::takeOver() {
  if (!rc_.takeOver) return fail("http: this connection cannot be taken over");
  if (committed_ || aborted_ || taken_) return fail("http: reply already sent");
  if (!wroteHeader_) writeHeader(101);
  pending_.clear();
  if (auto st = commit(false); !st) return fail(st.error());
  if (auto st = sendOut(); !st) return fail(st.error());
  auto stream = rc_.takeOver();
  if (!stream) return fail(stream.error());
  taken_ = true;
  return stream;
}

// Drops everything not yet sent and puts a 22-byte body in its place. It has to come before
// commit, which builds the head only once.
void ReplyWriter::replaceWithServerError() {
  headers_ = Headers();
  pending_.clear();
  out_.clear();
  written_ = 0;
  declaredLength_ = -1;
  wroteHeader_ = true;
  status_ = 500;
  keepAlive_ = false;
  headers_.set("Content-Type", "text/plain; charset=utf-8");
  pending_ = "Internal Server Error\n";
  written_ = int64_t(pending_.size());
}

Status ReplyWriter::finish() {
  if (aborted_ || taken_) return ok();
  if (auto st = usable(); !st) return st;
  if (!wroteHeader_) writeHeader(200);
  // Tells commit that no more body follows, so a reply not yet committed gets its exact length.
  if (auto st = commit(true); !st) return st;
  if (!pending_.empty()) {
    std::string body = std::move(pending_);
    pending_.clear();
    if (auto st = frame(body); !st) return st;
  }
  if (chunked_) {
    out_.append("0\r\n\r\n");
  } else if (declaredLength_ >= 0 && written_ < declaredLength_ && !rc_.head && bodyAllowedForStatus(status_)) {
    // The body is shorter than announced: only closing tells the client it was cut.
    keepAlive_ = false;
  }
  return sendOut();
}

Status ReplyWriter::usable() {
  if (aborted_) return fail("http: reply aborted");
  if (failed_) return fail(err_);
  return ok();
}

// Reports a failed connection write to clientGone and keeps the error, which usable() then returns
// to every later call.
Status ReplyWriter::sendFailed(const Error& e) {
  failed_ = true;
  err_ = e;
  if (rc_.clientGone) rc_.clientGone();
  return fail(err_);
}

Status ReplyWriter::commit(bool final) {
  if (committed_) return ok();
  committed_ = true;
  const bool bodyAllowed = bodyAllowedForStatus(status_);

  // The framing is chosen here, so a handler's own Transfer-Encoding must not contradict it.
  headers_.remove("Transfer-Encoding");
  if (headers_.has("Content-Length")) {
    std::string cl(trimSpace(headers_.get("Content-Length")));
    int64_t v = -1;
    auto [end, errc] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    // The whole value must be a number: "12x" and "-1" are dropped, and the length is then treated
    // as undeclared.
    if (errc != std::errc() || end != cl.data() + cl.size() || v < 0) {
      headers_.remove("Content-Length");
    } else {
      declaredLength_ = v;
      if (written_ > v) {
        // Nothing has been sent and nothing sound can be: the reply fails as a whole.
        failed_ = true;
        err_ = Error("http: wrote more than the declared Content-Length");
        return fail(err_);
      }
    }
  }
  // Five bytes written and then finish give Content-Length 5; a flush in between gives chunks
  // instead. A HEAD reply with nothing written announces no length, as the real one is not known.
  if (declaredLength_ < 0 && bodyAllowed) {
    if (final && (!rc_.head || written_ > 0)) {
      // The whole body is known: a plain length beats chunking.
      declaredLength_ = written_;
      headers_.set("Content-Length", std::to_string(written_));
    } else if (!rc_.head) {
      if (rc_.http11) chunked_ = true;
      else keepAlive_ = false;  // HTTP/1.0: the end of the body is the end of the connection
    }
  }
  if (bodyAllowed && !headers_.has("Content-Type") && !pending_.empty())
    headers_.set("Content-Type", sniffContentType(pending_));
  // Read before the field is removed below, so a handler can ask for the close itself.
  if (hasToken(headers_.get("Connection"), "close")) keepAlive_ = false;
  if (rc_.serverClosing && rc_.serverClosing()) keepAlive_ = false;
  if (status_ != 101) {  // a switch of protocols says so in its own Connection field
    headers_.remove("Connection");
    if (!keepAlive_) headers_.set("Connection", "close");
    else if (!rc_.http11) headers_.set("Connection", "keep-alive");
  }
  if (chunked_) headers_.set("Transfer-Encoding", "chunked");

  appendReplyHead(out_, status_, headers_);
  return ok();
}

Status ReplyWriter::frame(std::string_view data) {
  if (data.empty()) return ok();
  if (chunked_) {
    appendChunkSize(out_, data.size());
    out_.append(data);
    out_.append("\r\n");
    return ok();
  }
  // Only with out_ empty: otherwise this piece would overtake the head or earlier body bytes
  // waiting there.
  if (out_.empty() && data.size() >= kWriteBufferBytes) {
    // A large piece goes out as it is, without a copy.
    if (auto st = conn_.write(data); !st) return sendFailed(st.error());
    return ok();
  }
  out_.append(data);
  return ok();
}

Status ReplyWriter::sendOut() {
  if (out_.empty()) return ok();
  auto st = conn_.write(out_);
  // Cleared even when the write failed, so the same bytes are not sent twice.
  out_.clear();
  if (!st) return sendFailed(st.error());
  return ok();
}

void appendReplyHead(std::string& out, int status, const Headers& headers) {
  std::string reason = statusText(status);
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  // A status without a known text still gets a reason, such as "status code 299".
  out.append(reason.empty() ? "status code " + std::to_string(status) : reason);
  out.append("\r\n");
  bool hasDate = false;
  for (const auto& [name, value] : headers.entries()) {
    if (name.empty()) continue;
    // Compared without regard to case, so a Date passed in by the caller or relayed from an
    // upstream is not doubled.
    hasDate = hasDate || equalFold(name, "Date");
    appendHeaderSafe(out, name);
    out.append(": ");
    appendHeaderSafe(out, value);
    out.append("\r\n");
  }
  if (!hasDate) {
    out.append("Date: ");
    out.append(httpDate());
    out.append("\r\n");
  }
  out.append("\r\n");
}

// Writes a complete error reply directly, without a ReplyWriter. The length includes the added
// newline, so "no" counts 3, and a failed write is ignored.
void sendPlainError(Conn& conn, int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)conn.write(msg);
}

}  // namespace cv::net
