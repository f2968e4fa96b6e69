/*
 * Splits the text at its last colon and reads what follows as the port, with one lambda building
 * every error around the quoted text.
 */
#include "lab/listen_address.hpp"

#include <charconv>

#include "base/text.hpp"

namespace cv::lab {

Result<ListenAddress> parseListenAddress(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail("--listen " + goQuote(text) + ": " + std::string(why) + " (want HOST:PORT, PORT 0 to 65535)");
  };
  // Splitting at the last colon lets a host hold colons itself: "::1:80" gives host "::1" and port
  // 80.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("no port");
  ListenAddress out{.host = std::string(text.substr(0, colon))};
  if (out.host.empty()) return bad("no host");
  std::string_view portText = text.substr(colon + 1);
  // from_chars alone would take "5x" as 5 and accept a leading '-'.
  for (char c : portText)
    if (c < '0' || c > '9') return bad("the port is not a number");
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), out.port);
  // An empty port slips through the digit loop and is caught here. 99999999999 overflows int and
  // sets ec, while 65536 parses and fails the range check.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || out.port > 65535)
    return bad("the port is not a number from 0 to 65535");
  return out;
}

}  // namespace cv::lab
