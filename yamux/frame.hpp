#pragma once
// The yamux frame header: 12 bytes in network byte order, the same for every frame.
//   version(1) type(1) flags(2) stream id(4) length(4)
// For Data the length counts the payload that follows; for WindowUpdate it is the window
// delta, for Ping the opaque value, for GoAway the reason code. No other frame has a payload.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cv::yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kProtocolVersion = 0;
// Every stream starts with this receive window; a peer may only grow it by window updates.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

enum Flag : uint16_t {
  kFlagSyn = 0x1,  // opens a stream, or asks for a ping answer
  kFlagAck = 0x2,  // accepts a stream, or answers a ping
  kFlagFin = 0x4,  // the sender writes no more on the stream
  kFlagRst = 0x8,  // the stream ends at once
};

enum class GoAwayCode : uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct Header {
  uint8_t version = kProtocolVersion;
  FrameType type = FrameType::Data;
  uint16_t flags = 0;
  uint32_t streamId = 0;
  uint32_t length = 0;

  bool has(Flag f) const { return (flags & f) != 0; }
};

using HeaderBytes = std::array<char, kHeaderSize>;

HeaderBytes encodeHeader(const Header& h);
// Appends the encoded header to `out` (frames are sent as header and payload in one write).
void appendHeader(std::string& out, const Header& h);

// Reads a header; an unknown version or type is an error (the peer speaks something else).
Result<Header> decodeHeader(std::string_view bytes);

}  // namespace cv::yamux
