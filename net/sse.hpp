#pragma once
// Server-sent events (the text/event-stream format): a writer that sends events on a reply,
// each flushed at once, and a reader that parses a stream piece by piece from any Reader.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "net/http.hpp"

namespace cv::net {

class ResponseWriter;

struct SseEvent {
  std::string event;  // the type; empty means the default type, "message"
  std::string id;     // read: the last event id the stream set, which outlives its event
  std::string data;   // lines joined with "\n"
  std::optional<Duration> retry;  // the reconnection delay the stream asks for
};

// The event as stream text: `event:`, `id:`, `retry:` (milliseconds), one `data:` line per
// line of data (split at CRLF, LF or CR; empty data still gives one), then a blank line.
// The type and id cannot span lines: a line end (or, in the id, a NUL) in them fails.
Result<std::string> formatSseEvent(const SseEvent& ev);

// Sends events on a reply: the first send commits status 200 with Content-Type
// text/event-stream, Cache-Control no-cache and X-Accel-Buffering no (so a proxy in
// front does not hold events back); every event or comment is flushed at once.
class SseWriter {
 public:
  explicit SseWriter(ResponseWriter& w) : w_(w) {}
  // Sends the header now (a stream that starts with a long wait still answers at once).
  Status start();
  Status send(const SseEvent& ev);
  // A comment, each line prefixed with ':' (keep-alive traffic that readers ignore).
  Status comment(std::string_view text);

 private:
  Status put(const std::string& text);

  ResponseWriter& w_;
  bool started_ = false;
};

// Largest event a reader accepts by default (its type, data and the line being read).
inline constexpr size_t kDefaultMaxSseEventBytes = 1 << 20;

// Parses an event stream as a browser does: a byte order mark at the start is skipped,
// lines end with CRLF, LF or CR, a line starting with ':' is a comment, a field without
// ':' has an empty value, one space after the colon is dropped, an unknown field or a
// `retry` that is not all digits is ignored, a block without data dispatches nothing, and
// an event cut off by the end of the stream is dropped. Bytes are passed on as they are.
class SseReader {
 public:
  explicit SseReader(Reader& source, size_t maxEventBytes = kDefaultMaxSseEventBytes)
      : source_(source), maxEventBytes_(maxEventBytes) {}

  // The next event, or nullopt at the end of the stream. An event (with the line being
  // read) larger than the limit fails the stream, as does a failing source.
  Result<std::optional<SseEvent>> next();

  const std::string& lastEventId() const { return lastEventId_; }
  // The latest reconnection delay the stream asked for.
  std::optional<Duration> retry() const { return retry_; }

 private:
  // False when the source ended; fails with the source's error.
  Result<bool> fill();
  // Takes one line ending in the buffer into `line_`; false when none is complete yet.
  bool takeLine();
  // Applies one complete line; true when it ended an event that is now in `out`.
  bool applyLine(SseEvent& out);
  size_t pendingBytes() const { return type_.size() + data_.size() + line_.size(); }

  Reader& source_;
  size_t maxEventBytes_;
  std::string buf_;
  size_t pos_ = 0;
  bool started_ = false;   // the byte order mark check has been made
  bool skipLf_ = false;    // the last line ended with CR: a LF right after belongs to it
  std::string line_;
  std::string type_;
  std::string data_;
  std::optional<Duration> blockRetry_;
  std::string idBuffer_;     // the id set so far; it becomes the last event id at a blank line
  std::string lastEventId_;
  std::optional<Duration> retry_;
};

}  // namespace cv::net
