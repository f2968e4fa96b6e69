/*
 * Turns events into event-stream text and back. On the sending side, send() formats an event and
 * comment() builds its own lines, and both go through put(), which commits the header before the
 * first text and flushes after each write. On the reading side, next() repeats three steps: fill()
 * appends source bytes to buf_, takeLine() moves one line into line_, and applyLine() folds it
 * into the pending event until a blank line completes it. A line or event may be spread over many
 * reads, so the partial state lives in the reader's fields between steps.
 */
#include "net/sse.hpp"

#include <charconv>

#include "net/server.hpp"

namespace cv::net {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr size_t kReadPiece = 16 * 1024;

bool hasLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Calls `line` for each line of `text`, which may end with CRLF, LF or CR.
template <class Fn>
void forEachLine(std::string_view text, Fn line) {
  // The callback runs at least once: empty text gives one empty line, and "a\n" gives "a" and then
  // "".
  for (;;) {
    size_t end = text.find_first_of("\r\n");
    line(text.substr(0, end));
    if (end == std::string_view::npos) return;
    size_t next = end + 1;
    if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
    text.remove_prefix(next);
  }
}

// A `retry` value: ASCII digits only, in range; anything else is ignored.
std::optional<Duration> parseRetry(std::string_view v) {
  if (v.empty()) return std::nullopt;
  // from_chars alone would accept a leading minus and stop quietly at the first non-digit, so "-1"
  // or "15x" needs this check.
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t ms = 0;
  auto [end, errc] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (errc != std::errc() || end != v.data() + v.size()) return std::nullopt;
  // The largest whole millisecond count that Duration can hold; a bigger one would overflow in the
  // conversion below.
  constexpr int64_t kMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count();
  if (ms > kMaxMs) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(ms));
}

}  // namespace

Result<std::string> formatSseEvent(const SseEvent& ev) {
  // A line end here would let the rest of the text be read as further fields or as the end of the
  // event.
  if (hasLineEnd(ev.event)) return fail("sse: event type with a line end");
  if (hasLineEnd(ev.id) || ev.id.find('\0') != std::string::npos) return fail("sse: event id with a line end or NUL");
  std::string out;
  if (!ev.event.empty()) out += "event: " + ev.event + "\n";
  if (!ev.id.empty()) out += "id: " + ev.id + "\n";
  if (ev.retry) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*ev.retry).count();
    out += "retry: " + std::to_string(ms < 0 ? 0 : ms) + "\n";
  }
  forEachLine(ev.data, [&](std::string_view line) {
    out += "data: ";
    out += line;
    out += '\n';
  });
  out += '\n';
  return out;
}

Status SseWriter::start() {
  if (started_) return ok();
  started_ = true;
  auto& h = w_.headers();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  h.set("X-Accel-Buffering", "no");
  h.remove("Content-Length");
  w_.writeHeader(200);
  return w_.flush();
}

Status SseWriter::send(const SseEvent& ev) {
  auto text = formatSseEvent(ev);
  // Formatting comes first, so a refused event leaves the reply untouched, header included.
  if (!text) return fail(text.error());
  return put(*text);
}

Status SseWriter::comment(std::string_view text) {
  std::string out;
  forEachLine(text, [&](std::string_view line) {
    out += ':';
    out += line;
    out += '\n';
  });
  return put(out + "\n");
}

Status SseWriter::put(const std::string& text) {
  if (auto st = start(); !st) return st;
  if (auto st = w_.write(text); !st) return st;
  return w_.flush();
}

Result<bool> SseReader::fill() {
  // Consumed bytes are dropped once per read rather than once per line, which avoids shifting the
  // buffer for each short line.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char piece[kReadPiece];
  auto n = source_.read(piece, sizeof piece);
  if (!n) return fail(n.error());
  if (*n == 0) return false;
  buf_.append(piece, *n);
  return true;
}

bool SseReader::takeLine() {
  // With the buffer empty the flag stays set, because the LF of a split CRLF may be the first byte
  // of the next read.
  if (skipLf_ && pos_ < buf_.size()) {
    if (buf_[pos_] == '\n') ++pos_;
    skipLf_ = false;
  }
  size_t end = buf_.find_first_of("\r\n", pos_);
  // The partial line is saved and its bytes count as consumed, so later reads don't scan them
  // again.
  if (end == std::string::npos) {
    line_.append(buf_, pos_, std::string::npos);
    pos_ = buf_.size();
    return false;
  }
  line_.append(buf_, pos_, end - pos_);
  skipLf_ = buf_[end] == '\r';
  pos_ = end + 1;
  return true;
}

bool SseReader::applyLine(SseEvent& out) {
  std::string line = std::exchange(line_, {});
  if (line.empty()) {
    // The id takes effect even when the block has no data and returns no event.
    lastEventId_ = idBuffer_;
    // A bare "data:" line still leaves "\n" in data_, so empty here means that the block had no
    // data line at all.
    if (data_.empty()) {
      type_.clear();
      blockRetry_.reset();
      return false;
    }
    out.event = std::exchange(type_, {});
    out.data = std::exchange(data_, {});
    out.data.pop_back();  // the line end after the last data line
    out.id = lastEventId_;
    out.retry = std::exchange(blockRetry_, std::nullopt);
    return true;
  }
  if (line.front() == ':') return false;
  std::string_view name = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string::npos) {
    name = std::string_view(line).substr(0, colon);
    value = std::string_view(line).substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "event") {
    type_ = value;
  } else if (name == "data") {
    data_ += value;
    data_ += '\n';
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) idBuffer_ = value;
  } else if (name == "retry") {
    // retry_ changes at once and outlasts the block, while blockRetry_ goes out with this block's
    // event or is cleared.
    if (auto r = parseRetry(value)) retry_ = blockRetry_ = r;
  }
  return false;
}

Result<std::optional<SseEvent>> SseReader::next() {
  for (;;) {
    if (!started_) {
      // The mark may arrive split over reads: decide only once three bytes are in.
      while (buf_.size() - pos_ < kByteOrderMark.size()) {
        auto more = fill();
        if (!more) return fail(more.error());
        if (!*more) break;
      }
      started_ = true;
      if (std::string_view(buf_).substr(pos_).starts_with(kByteOrderMark)) pos_ += kByteOrderMark.size();
    }
    while (takeLine()) {
      // Checked before the line is applied, so a complete line that is too long also reaches the
      // error below. Nothing pending is cleared on that path, so later calls fail too.
      if (pendingBytes() > maxEventBytes_) break;
      SseEvent ev;
      if (applyLine(ev)) return ev;
    }
    if (pendingBytes() > maxEventBytes_)
      return fail("sse: event larger than " + std::to_string(maxEventBytes_) + " bytes");
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return std::nullopt;  // an event without its blank line is dropped
  }
}

}  // namespace cv::net
