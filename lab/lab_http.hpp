#pragma once
// The lab's JSON replies and body reads, shared by its route files.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/text.hpp"
#include "net/http.hpp"
#include "net/server.hpp"

namespace cv::lab {

inline constexpr size_t kLabBodyLimit = 1 << 20;

inline void reply(net::ResponseWriter& w, int status, std::string_view json) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(status);
  (void)w.write(json);
}

inline void replyError(net::ResponseWriter& w, int status, std::string_view text) {
  reply(w, status, "{\"error\":" + goQuote(text) + "}");
}

inline Result<std::string> readBody(net::Request& req) { return net::readAll(*req.body, kLabBodyLimit); }

}  // namespace cv::lab
