/*
 * Fills in a Message for each kind of envelope; id, params and result are taken as JSON text
 * already, so a string id must come with its quotes.
 */
#include "mcp/jsonrpc.hpp"

namespace cv::mcp {

Message request(std::string id, std::string method, std::string params) {
  Message m;
  m.id = std::move(id);
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

// The empty id is what makes isNotification() true.
Message notification(std::string method, std::string params) { return request({}, std::move(method), std::move(params)); }

Message resultAnswer(std::string id, std::string result) {
  Message m;
  m.id = std::move(id);
  m.result = std::move(result);
  return m;
}

Message errorAnswer(std::string id, int code, std::string message) {
  Message m;
  m.id = std::move(id);
  m.error = RpcError{code, std::move(message), {}};
  return m;
}

}  // namespace cv::mcp
