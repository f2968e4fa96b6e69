/*
 * Decodes one JSON-RPC message into a JSON document, then reads and edits it in place and writes
 * it back as compact text. parse() checks the shape once, so the accessors need no error path of
 * their own. The pointers from paramsMessages() and results() lead into that document, so a change
 * made through them shows up in encode().
 */
#include <nlohmann/json.hpp>

#include "a2a/rpc.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace cv::a2a {

Result<RpcMessage> RpcMessage::parse(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("not a JSON-RPC object");
  if (auto m = doc->find("method"); m != doc->end() && !m->is_string()) return fail("method: not a string");
  // A null id passes too; idJson() then gives "null", which stays distinct from the "" of a
  // message without an id.
  if (auto id = doc->find("id"); id != doc->end() && !id->is_string() && !id->is_number() && !id->is_null())
    return fail("id: not a string or number");
  return RpcMessage(std::make_shared<Json>(std::move(*doc)));
}

std::string RpcMessage::method() const { return jsonString(*doc_, "method"); }

std::string RpcMessage::idJson() const {
  auto it = doc_->find("id");
  return it == doc_->end() ? std::string() : jsonCompact(*it);
}

namespace {

// The members of `object` named `key` in any letter case.
std::vector<Json*> membersFolded(Json& object, std::string_view key) {
  std::vector<Json*> out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (equalFold(it.key(), key)) out.push_back(&it.value());
  return out;
}

}  // namespace

std::vector<Json*> RpcMessage::paramsMessages() {
  std::vector<Json*> out;
  // With both "params" and "Params" present, the messages of each are gathered. A params that is
  // an array or a string adds none, since membersFolded() gives nothing for a non-object.
  for (Json* params : membersFolded(*doc_, "params")) {
    auto messages = membersFolded(*params, "message");
    out.insert(out.end(), messages.begin(), messages.end());
  }
  return out;
}

bool RpcMessage::isAnswer() const { return findKey(*doc_, "result") || findKey(*doc_, "error"); }

std::vector<Json*> RpcMessage::results() { return membersFolded(*doc_, "result"); }

void RpcMessage::setIdJson(std::string_view idJson) {
  if (idJson.empty()) {
    doc_->erase("id");
    return;
  }
  // Made by idJson() of a parsed message, so it parses.
  (*doc_)["id"] = parseJson(idJson).value_or(Json());
}

std::string RpcMessage::encode() const { return jsonCompact(*doc_); }

std::string rpcErrorBody(std::string_view idJson, int code, std::string_view message) {
  OrderedJson body;
  body["jsonrpc"] = "2.0";
  // An id that does not parse is written as null, not left out.
  if (!idJson.empty()) body["id"] = parseOrderedJson(idJson).value_or(OrderedJson());
  body["error"] = {{"code", code}, {"message", std::string(message)}};
  return jsonCompact(body);
}

}  // namespace cv::a2a
