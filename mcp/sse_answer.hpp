#pragma once
// The answer to one request out of an MCP server's event stream: server notifications and
// requests come before it and are skipped.
#include <string>

#include "base/error.hpp"
#include "mcp/jsonrpc.hpp"
#include "net/http.hpp"

namespace cv::mcp {

// The longest line read from an event stream; a longer one ends the reading.
inline constexpr size_t kMaxSseLine = 8u << 20;

// Reads events (only "data:" lines count; one space after the colon dropped; an event's
// data lines joined with nothing between; an event cut off by the end of the stream still
// counts). The answer is the message whose id equals `requestId`, read no further; else
// the first message with another id; else "mcp upstream: no response in SSE stream".
// A line longer than `maxLine` or a failing source ends the reading as the end would.
Result<Message> readSseAnswer(net::Reader& body, const std::string& requestId, size_t maxLine = kMaxSseLine);

}  // namespace cv::mcp
