/*
 * Moves a reply body from a net::Reader to the client or into memory, through a buffer of
 * kRelayPieceBytes. relayResponse passes the body on and tells through RelayResult how far it got,
 * readUpTo collects a body under a limit, and PrefixedReader puts bytes already taken from a body
 * back in front of it. A read of zero bytes counts as the end of the body.
 */
#include "gateway/relay.hpp"

#include <cstring>
#include <memory>

#include "base/text.hpp"

namespace cv::gateway {
namespace {

void copyFields(net::ResponseWriter& w, const net::Response& upstream, std::optional<int64_t> length) {
  net::Headers fields = upstream.headers;
  net::removeHopByHop(fields);
  if (length) fields.set("Content-Length", std::to_string(*length));
  for (const auto& [name, value] : fields.entries()) w.headers().add(name, value);
}

}  // namespace

RelayResult relayResponse(net::ResponseWriter& w, const net::Response& upstream, net::Reader& body,
                          const SideCopies& side, std::optional<int64_t> length) {
  RelayResult out;
  out.stream = startsWith(toLower(upstream.headers.get("Content-Type")), "text/event-stream");
  // Not zero-filled: every byte handed on was read into it first.
  std::unique_ptr<char[]> buf(new char[kRelayPieceBytes]);
  auto n = body.read(buf.get(), kRelayPieceBytes);
  if (!n) {
    out.readError = n.error();
    return out;
  }
  copyFields(w, upstream, length);
  w.writeHeader(upstream.status);
  out.headSent = true;
  while (*n > 0) {
    std::string_view piece(buf.get(), *n);
    if (auto st = w.write(piece); !st) {
      out.writeError = st.error();
      return out;
    }
    // Copied only after the write succeeded, so the side buffers miss a piece whose write failed
    // but hold one whose flush fails.
    if (side.cache) side.cache->write(piece);
    if (side.tail) side.tail->write(piece);
    if (auto st = w.flush(); !st) {
      out.writeError = st.error();
      return out;
    }
    n = body.read(buf.get(), kRelayPieceBytes);
    if (!n) {
      out.readError = n.error();
      w.abort();
      return out;
    }
  }
  out.complete = true;
  return out;
}

BoundedRead readUpTo(net::Reader& body, size_t limit) {
  BoundedRead out;
  std::string buf(kRelayPieceBytes, '\0');
  for (;;) {
    auto n = body.read(buf.data(), buf.size());
    if (!n) {
      out.error = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.bytes.append(buf.data(), *n);
    // Tested after the append: with a limit of 10, a first read of 15 leaves all 15 in bytes and
    // sets over, while exactly 10 is not over.
    if (out.bytes.size() > limit) {
      out.over = true;
      return out;
    }
  }
}

Result<size_t> PrefixedReader::read(char* buf, size_t cap) {
  // One call never mixes both sources: with 5 prefix bytes left and a cap of 8 it returns 5, and
  // the next call reads rest_.
  if (pos_ < prefix_.size()) {
    size_t n = std::min(cap, prefix_.size() - pos_);
    std::memcpy(buf, prefix_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  return rest_.read(buf, cap);
}

}  // namespace cv::gateway
