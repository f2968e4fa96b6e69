/*
 * Converts between JSON text and Message. parseMessage checks the envelope's own members and keeps
 * id, params, result and error data as compact text; encodeMessage parses those texts again and
 * sets them into the output as values, not as quoted strings. In both directions an empty string
 * stands for an absent member.
 */
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mcp/jsonrpc.hpp"

namespace cv::mcp {
namespace {

// Missing and null both give an empty string, so a caller cannot tell them apart; another type
// fails.
Result<std::string> stringMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(std::string("jsonrpc: \"") + key + "\" is not a string");
  return it->get<std::string>();
}

std::string rawMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return jsonCompact(*it);
}

void putRaw(OrderedJson& out, const char* key, const std::string& raw) {
  // Skipping empty text matters, because it is not valid JSON and would parse to a discarded
  // value.
  if (raw.empty()) return;
  // Raw members were produced by jsonCompact from parsed values, so they parse again.
  out[key] = OrderedJson::parse(raw, nullptr, false);
}

}  // namespace

Result<Message> parseMessage(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("jsonrpc: not one object");
  const Json& j = *parsed;
  Message m;
  auto id = j.find("id");
  if (id != j.end() && !id->is_null()) {
    if (!id->is_string() && !id->is_number()) return fail("jsonrpc: \"id\" is neither a string nor a number");
    // The compact text keeps the type: the number 7 is stored as 7 and the string as "7" with its
    // quotes, so the two do not match.
    m.id = jsonCompact(*id);
  }
  auto method = stringMember(j, "method");
  if (!method) return fail(method.error());
  m.method = std::move(*method);
  m.params = rawMember(j, "params");
  m.result = rawMember(j, "result");
  auto err = j.find("error");
  if (err != j.end() && !err->is_null()) {
    if (!err->is_object()) return fail("jsonrpc: \"error\" is not an object");
    RpcError e;
    auto code = err->find("code");
    // A code that is not an integer leaves 0 here, and a message that is not a string stays empty.
    if (code != err->end() && code->is_number_integer()) e.code = code->get<int>();
    auto msg = stringMember(*err, "message");
    if (msg) e.message = std::move(*msg);
    e.data = rawMember(*err, "data");
    m.error = std::move(e);
  }
  return m;
}

// OrderedJson keeps insertion order. For example, id 7 with method ping and no params gives
// {"jsonrpc":"2.0","id":7,"method":"ping"}.
std::string encodeMessage(const Message& m) {
  OrderedJson out = OrderedJson::object();
  out["jsonrpc"] = "2.0";
  putRaw(out, "id", m.id);
  if (!m.method.empty()) out["method"] = m.method;
  putRaw(out, "params", m.params);
  putRaw(out, "result", m.result);
  if (m.error) {
    OrderedJson e = OrderedJson::object();
    e["code"] = m.error->code;
    e["message"] = m.error->message;
    putRaw(e, "data", m.error->data);
    out["error"] = std::move(e);
  }
  return jsonCompact(out);
}

}  // namespace cv::mcp
