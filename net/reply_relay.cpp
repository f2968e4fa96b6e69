#include "net/reply_relay.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <optional>

#include "net/http.hpp"
#include "net/reply_writer.hpp"
#include "net/server.hpp"

namespace cv::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kPieceBytes = 64 * 1024;  // body bytes decoded per parser call

}  // namespace

struct ReplyRelay::Impl {
  bool headRequest;
  size_t headerLimit;
  std::optional<http::response_parser<http::buffer_body>> parser;
  bool headSent = false;
  bool chunked = false;
  bool done = false;
  ForwardWatcher* watcher = nullptr;
  bool declined = false;
  bool headHeld = false;  // accepted, and kept back until the body starts or the reply ends
  std::function<bool()> heldKeepAlive;
  int status = 0;

  void resetParser() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(headerLimit, UINT32_MAX)));
    parser->body_limit(boost::none);
    parser->eager(true);
    if (headRequest) parser->skip(true);
  }

  Headers replyFields() const {
    Headers fields;
    for (const auto& f : parser->get()) fields.add(f.name_string(), f.value());
    removeHopByHop(fields);
    return fields;
  }

  // A reply head as it arrives: shown to the watcher, which may decline it; with a watcher
  // it is held back until the body starts, so a reply that fails before its first byte
  // can still be answered otherwise. False when declined.
  bool takeHead(std::string& out, const std::function<bool()>& keepAlive) {
    status = parser->get().result_int();
    if (!watcher) {
      emitHead(out, keepAlive);
      return true;
    }
    bool accepted = true;
    try {
      accepted = watcher->onReplyHead(status, replyFields());
    } catch (const std::exception&) {
      // A watcher that fails to look at the reply does not stop it.
    }
    if (!accepted) {
      declined = true;
      return false;
    }
    headHeld = true;
    heldKeepAlive = keepAlive;
    return true;
  }

  void emitHead(std::string& out, const std::function<bool()>& keepAlive) {
    headHeld = false;
    Headers fields = replyFields();
    bool bodyless = headRequest || status == 204 || status == 304;
    if (!bodyless && !parser->content_length()) {
      fields.remove("Content-Length");
      fields.set("Transfer-Encoding", "chunked");
      chunked = true;
    }
    if (!keepAlive()) fields.set("Connection", "close");
    appendReplyHead(out, status, fields);
    headSent = true;
  }

  void finish(std::string& out) {
    if (chunked) out.append("0\r\n\r\n");
    done = true;
  }
};

ReplyRelay::ReplyRelay(bool headRequest, size_t headerLimit) : impl_(std::make_unique<Impl>()) {
  impl_->headRequest = headRequest;
  impl_->headerLimit = headerLimit;
  impl_->resetParser();
}

ReplyRelay::~ReplyRelay() = default;

bool ReplyRelay::headSent() const { return impl_->headSent; }
void ReplyRelay::watch(ForwardWatcher* watcher) { impl_->watcher = watcher; }
bool ReplyRelay::declined() const { return impl_->declined; }
int ReplyRelay::status() const { return impl_->status; }
bool ReplyRelay::done() const { return impl_->done; }
bool ReplyRelay::upstreamKeepAlive() const { return impl_->done && impl_->parser->keep_alive(); }

Status ReplyRelay::feed(std::string& in, std::string& out, const std::function<bool()>& keepAlive) {
  Impl& r = *impl_;
  char piece[kPieceBytes];
  while (!in.empty() && !r.done && !r.declined) {
    auto& p = *r.parser;
    p.get().body().data = piece;
    p.get().body().size = sizeof piece;
    error_code ec;
    size_t used = 0;
    try {
      used = p.put(asio::buffer(in), ec);
    } catch (const std::exception&) {
      ec = http::error::header_limit;  // a field longer than Beast can hold
    }
    size_t produced = sizeof piece - p.get().body().size;
    in.erase(0, used);
    if (p.is_header_done() && !r.headSent && !r.headHeld) {
      int status = p.get().result_int();
      if (status == 101) return fail("switched protocols unasked");
      if (status < 200) {
        // An interim reply: the real one follows.
        if (p.is_done()) {
          r.resetParser();
          continue;
        }
      } else if (!r.takeHead(out, keepAlive)) {
        return ok();
      }
    }
    if (r.headHeld && (produced > 0 || p.is_done())) r.emitHead(out, keepAlive);
    if (produced > 0) {
      if (r.watcher) {
        try {
          r.watcher->onReplyBody(std::string_view(piece, produced));
        } catch (const std::exception&) {
          // What the watcher keeps of the body is its own affair: the relay goes on.
        }
      }
      if (r.chunked) appendChunkSize(out, produced);
      out.append(piece, produced);
      if (r.chunked) out.append("\r\n");
    }
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::need_more) break;
    if (ec) return fail("reply: " + ec.message());
    if (p.is_done()) {
      r.finish(out);
      break;
    }
    if (used == 0 && produced == 0) break;
  }
  return ok();
}

Status ReplyRelay::end(std::string& out) {
  Impl& r = *impl_;
  if (r.done) return ok();
  if ((r.headSent || r.headHeld) && r.parser->need_eof()) {
    error_code ec;
    r.parser->put_eof(ec);
    if (!ec) {
      if (r.headHeld) r.emitHead(out, r.heldKeepAlive);
      r.finish(out);
      return ok();
    }
  }
  return fail("connection closed before the reply was complete");
}

}  // namespace cv::net
