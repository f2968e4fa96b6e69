#pragma once
// The --listen argument of corvane-lab: HOST:PORT, the port a whole decimal number.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cv::lab {

struct ListenAddress {
  std::string host;
  int port = 0;  // 0: any free port
};

// "127.0.0.1:0", "localhost:8080"; anything else ("127.0.0.1:5x", ":80", "h:65536") is an
// error naming the text.
Result<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace cv::lab
