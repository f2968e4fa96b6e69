#pragma once
// The JSON-RPC 2.0 envelope the gateway reads from clients and agents, and the error
// answers it writes itself.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace cv::a2a {

inline constexpr int kParseError = -32700;
inline constexpr int kInternalError = -32603;
inline constexpr int kGuardrailBlocked = -32010;

// One JSON-RPC message, decoded once and screened in place.
class RpcMessage {
 public:
  // One JSON object (an array, a batch, is not one) whose "method" is a string when
  // present and whose "id" is a string, number or null when present; nested no deeper
  // than the JSON reader's limit.
  static Result<RpcMessage> parse(std::string_view body);

  std::string method() const;  // "" when absent
  // The id as compact JSON; "" when the message has none.
  std::string idJson() const;
  // Members are found in any letter case, as decoders of Go-style JSON do, so each of these
  // gives every member an agent may read under that name (none when absent).
  // The "message" members of the object "params".
  std::vector<nlohmann::json*> paramsMessages();
  // An answer carries "result" or "error".
  bool isAnswer() const;
  // The answer's "result" members.
  std::vector<nlohmann::json*> results();
  // Sets the id from compact JSON, or removes it for "".
  void setIdJson(std::string_view idJson);
  // The message as compact JSON.
  std::string encode() const;

 private:
  explicit RpcMessage(std::shared_ptr<nlohmann::json> doc) : doc_(std::move(doc)) {}
  std::shared_ptr<nlohmann::json> doc_;
};

// {"jsonrpc":"2.0","id":<id>,"error":{"code":code,"message":text}}; without "id" for "".
std::string rpcErrorBody(std::string_view idJson, int code, std::string_view message);

}  // namespace cv::a2a
