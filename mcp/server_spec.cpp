/*
 * Checks the auth header of a server spec character by character before it is sent; an empty name
 * passes, since the default is used then.
 */
#include "mcp/server_spec.hpp"

#include "base/text.hpp"

namespace cv::mcp {
namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

Status checkAuthHeader(const ServerSpec& spec) {
  for (char c : spec.authHeader) {
    if (!isTokenChar(c)) return fail("mcp server " + goQuote(spec.name) + ": invalid auth_header");
  }
  // The explicit length 3 keeps the NUL in the set; without it the view would end after "\r\n".
  if (spec.authValue.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return fail("mcp server " + goQuote(spec.name) + ": auth_value holds a line break");
  return ok();
}

}  // namespace cv::mcp
