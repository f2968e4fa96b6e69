/*
 * Turns a status and a value or text into a whole reply. The JSON forms meet in one helper, with
 * the error form building its object first, while plain-text errors set their own headers. Each
 * path sets headers, then writes the status, then the body, and ignores a failed body write.
 */
#include "hosted/reply.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace cv::hosted {

namespace {

void writeJSONText(net::ResponseWriter& w, int status, std::string text) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(status);
  text += '\n';
  (void)w.write(text);
}

}  // namespace

void writeJSON(net::ResponseWriter& w, int status, const nlohmann::json& value) {
  writeJSONText(w, status, jsonCompact(value));
}

void writeJSON(net::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  writeJSONText(w, status, jsonCompact(value));
}

void writeErr(net::ResponseWriter& w, int status, std::string_view text) {
  nlohmann::ordered_json body;
  body["error"] = std::string(text);
  writeJSON(w, status, body);
}

void writeTextError(net::ResponseWriter& w, int status, std::string_view text) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type, such as HTML, from the error text.
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(std::string(text) + "\n");
}

void methodNotAllowed(net::Request&, net::ResponseWriter& w) { writeTextError(w, 405, "method not allowed"); }

}  // namespace cv::hosted
