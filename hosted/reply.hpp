#pragma once
// The replies every hosted server writes: JSON bodies and the plain-text error pages.
#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "net/server.hpp"

namespace cv::hosted {

// "Content-Type: application/json", the status, then the value and a line end
// (`<`, `>`, `&` escaped).
void writeJSON(net::ResponseWriter& w, int status, const nlohmann::json& value);
void writeJSON(net::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// writeJSON of {"error": text}.
void writeErr(net::ResponseWriter& w, int status, std::string_view text);

// A plain-text error page: "text/plain; charset=utf-8", nosniff, the status, then the text
// and a line end.
void writeTextError(net::ResponseWriter& w, int status, std::string_view text);

// The 405 of every hosted server: the plain text "method not allowed". Installed with
// Router::setMethodNotAllowed, which has set the Allow header before.
void methodNotAllowed(net::Request& req, net::ResponseWriter& w);

}  // namespace cv::hosted
