#pragma once
// HTTP types shared by the server and the client: headers, byte readers and streams.
// Nothing here includes Boost or OpenSSL; those stay inside net/*.cpp.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace cv::net {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  std::string get(std::string_view name) const;  // first value or ""
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  void set(std::string_view name, std::string_view value);  // replaces all values
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // True when a comma-separated value of `name` lists `token` (both without case).
  bool hasToken(std::string_view name, std::string_view token) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Removes the fields that belong to one connection and are never forwarded by a proxy:
// Connection, Keep-Alive, Proxy-Connection, TE, Trailer, Transfer-Encoding, Upgrade,
// Proxy-Authenticate, Proxy-Authorization, and every field a Connection field names.
void removeHopByHop(Headers& headers);

// Bytes read piece by piece. read() gives 0 only at a clean end; a cut-off is an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> read(char* buf, size_t cap) = 0;
};

// Everything up to the end; fails with "body too large" past `limit` bytes.
Result<std::string> readAll(Reader& r, size_t limit = 64u << 20);

// A reader over a string in memory.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t cap) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A two-way byte stream that HTTP can run over: TCP, TLS, or a multiplexed stream.
class ByteStream : public Reader {
 public:
  // Writes all of `data` or fails.
  virtual Status write(std::string_view data) = 0;
  // Ends the stream both ways; a blocked read or write returns with an error.
  virtual void close() = 0;
  virtual std::string remoteAddress() const { return {}; }
};

// A stream any thread can cut: the connection a WebSocket or a tunnel runs on.
class InterruptibleStream : public ByteStream {
 public:
  // Ends the stream: blocked and later reads and writes fail with `why`.
  virtual void interrupt(const Error& why) = 0;
  // Interrupts with the context's error when `ctx` ends, for as long as the hook is kept.
  [[nodiscard]] virtual CancelHook interruptOn(const Context& ctx);
};

const char* statusText(int status);

// Query-string and path helpers.
std::string urlEncodeQueryValue(std::string_view s);
std::string urlDecode(std::string_view s);  // "%41" -> "A", "+" -> " " in queries
// Parses "a=1&b=2"; values decoded. Later duplicates are kept after earlier ones.
std::multimap<std::string, std::string> parseQuery(std::string_view rawQuery);

}  // namespace cv::net
