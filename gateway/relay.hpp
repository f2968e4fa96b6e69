#pragma once
// Passes an upstream reply on to the client: its fields and status, then its body in
// pieces of up to 32 KiB, each written, copied to the side buffers and flushed, so an event
// stream reaches the client event by event and is never held whole.
#include <optional>
#include <string>

#include "gateway/side_buffers.hpp"
#include "net/client.hpp"
#include "net/server.hpp"

namespace cv::gateway {

inline constexpr size_t kRelayPieceBytes = 32 * 1024;

struct SideCopies {
  CapBuffer* cache = nullptr;  // none: the reply is not cached
  TailBuffer* tail = nullptr;  // none: no metering
};

struct RelayResult {
  bool stream = false;    // "Content-Type" begins with "text/event-stream"
  bool headSent = false;  // the status went to the client
  bool complete = false;  // the body reached its clean end and every piece was sent
  std::optional<Error> readError;   // the upstream body failed (cut, reset, time limit)
  std::optional<Error> writeError;  // the client could not be written to (gone)
};

// Relays `body` (the upstream's, or what stands in for it) with the upstream's status and
// fields, without those of the hop. With `length`, the body is one of that many bytes and
// the upstream's Content-Length is not passed on. The first piece is read before anything
// is sent: when that read fails nothing went out and the caller still chooses the reply.
// A later read failure cuts the reply off (no clean end), so the client sees it failed.
RelayResult relayResponse(net::ResponseWriter& w, const net::Response& upstream, net::Reader& body,
                          const SideCopies& side, std::optional<int64_t> length = std::nullopt);

// What a reply body read up to a limit gave.
struct BoundedRead {
  std::string bytes;
  bool over = false;  // the body goes on past the limit (bytes holds what was read)
  std::optional<Error> error;  // a read failed
};
BoundedRead readUpTo(net::Reader& body, size_t limit);

// Bytes already read, then the rest of a body.
class PrefixedReader final : public net::Reader {
 public:
  PrefixedReader(std::string prefix, net::Reader& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  Result<size_t> read(char* buf, size_t cap) override;

 private:
  std::string prefix_;
  size_t pos_ = 0;
  net::Reader& rest_;
};

}  // namespace cv::gateway
