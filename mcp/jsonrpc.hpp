#pragma once
// The JSON-RPC 2.0 envelope the MCP gateway reads from clients and upstreams and writes
// back. Members that carry JSON of their own ("id", "params", "result", "error.data") are
// kept as compact JSON text, so an id goes back byte for byte as it came and an answer is
// matched to its request by comparing the texts.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cv::mcp {

// Bodies and upstream answers larger than this are refused.
inline constexpr size_t kMaxMessageBytes = 8u << 20;

// The error codes the gateway answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kContentBlocked = -32010;
inline constexpr int kToolNotPermitted = -32011;

struct RpcError {
  int code = 0;
  std::string message;
  std::string data;  // compact JSON; empty: none
};

struct Message {
  std::string id;      // compact JSON; empty: a notification
  std::string method;
  std::string params;  // compact JSON; empty: none
  std::string result;  // compact JSON; empty: none
  std::optional<RpcError> error;

  bool isNotification() const { return id.empty(); }
  // Neither a result nor an error: what an upstream's 202 or a notification gives.
  bool empty() const { return id.empty() && method.empty() && result.empty() && !error; }
};

// One JSON-RPC object. A body that is not one JSON object (an array, a batch, a scalar),
// nests deeper than base/json.hpp allows or has members of the wrong type fails.
Result<Message> parseMessage(std::string_view text);
// Compact JSON: "jsonrpc":"2.0" first, every other member left out when empty.
std::string encodeMessage(const Message& m);

Message request(std::string id, std::string method, std::string params = {});
Message notification(std::string method, std::string params = {});
Message resultAnswer(std::string id, std::string result);
Message errorAnswer(std::string id, int code, std::string message);

}  // namespace cv::mcp
