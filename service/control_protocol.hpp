#pragma once
// The control channel's line protocol: one JSON request per line, one compact JSON reply
// per request.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cv::service {

// The longest request line, in bytes before its line feed; a longer one ends the connection.
inline constexpr size_t kMaxRequestLine = 65535;

// Splits a connection's bytes into request lines: a line feed ends each, a carriage return
// before it is dropped. A line longer than kMaxRequestLine ends the connection.
class RequestLines {
 public:
  enum class Next { Line, NeedMore, TooLong };
  void append(std::string_view bytes) { buf_.append(bytes); }
  // The next whole line into `line`; NeedMore until its line feed has arrived.
  Next next(std::string& line);
  // At the end of the stream: a last request without its line end, if any.
  std::optional<std::string> last();

 private:
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
};

struct ClientMsg {
  std::string cmd;
  std::string token;
  std::string deviceId;
  std::string publicIp;
  std::string controlUrl;
  std::string gatewayPubKey;
  std::string gatewayMeshIp;
};

struct ServerMsg {
  bool ok = false;
  std::string meshIp{};
  int listenPort = 0;
  std::string error{};
  bool meshRunning = false;
  std::string meshStatus{};
  std::string meshStatusReason{};
};

// Keys are matched in any letter case, unknown keys are ignored, and a null member counts
// as absent. Fails on text that is not JSON, on a value that is not an object (null aside),
// and on a known member that is not a string.
Result<ClientMsg> parseClientMsg(std::string_view line);
// Compact JSON in field order with empty members left out; <, > and & escaped. No line end.
std::string encodeServerMsg(const ServerMsg& msg);

}  // namespace cv::service
