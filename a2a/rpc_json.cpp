#include <nlohmann/json.hpp>

#include "a2a/rpc.hpp"
#include "base/json.hpp"

namespace cv::a2a {

Result<RpcMessage> RpcMessage::parse(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("not a JSON-RPC object");
  if (auto m = doc->find("method"); m != doc->end() && !m->is_string()) return fail("method: not a string");
  if (auto id = doc->find("id"); id != doc->end() && !id->is_string() && !id->is_number() && !id->is_null())
    return fail("id: not a string or number");
  return RpcMessage(std::make_shared<Json>(std::move(*doc)));
}

std::string RpcMessage::method() const { return jsonString(*doc_, "method"); }

std::string RpcMessage::idJson() const {
  auto it = doc_->find("id");
  return it == doc_->end() ? std::string() : jsonCompact(*it);
}

Json* RpcMessage::paramsMessage() {
  auto params = doc_->find("params");
  if (params == doc_->end() || !params->is_object()) return nullptr;
  auto message = params->find("message");
  return message == params->end() ? nullptr : &*message;
}

bool RpcMessage::isAnswer() const { return doc_->contains("result") || doc_->contains("error"); }

Json* RpcMessage::result() {
  auto it = doc_->find("result");
  return it == doc_->end() ? nullptr : &*it;
}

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
  if (!idJson.empty()) body["id"] = parseOrderedJson(idJson).value_or(OrderedJson());
  body["error"] = {{"code", code}, {"message", std::string(message)}};
  return jsonCompact(body);
}

}  // namespace cv::a2a
