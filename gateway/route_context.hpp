#pragma once
// The request attributes that route conditions test, and the model rewrite a candidate
// with another model name needs.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace cv::gateway {

// A request header's first value by name; "" when absent.
using HeaderLookup = std::function<std::string(std::string_view name)>;

struct RouteCtx {
  std::string model;    // as requested
  std::string endUser;
  int64_t promptTokens = 0;  // an estimate: bytes of text / 4
  bool hasImage = false;
  HeaderLookup header;
  std::optional<std::map<std::string, std::string>> metadata;  // none when absent or empty

  std::string headerValue(std::string_view name) const { return header ? header(name) : std::string(); }
};

// Reads the body for the estimate, images and metadata; a body that is not JSON gives 0
// tokens, no image and no metadata. Without a lookup every header reads as empty.
RouteCtx buildRouteCtx(std::string model, std::string endUser, std::string_view body, HeaderLookup header);
// The same from a body already decoded (null or not an object: nothing read from it).
RouteCtx buildRouteCtx(std::string model, std::string endUser, const Json* body, HeaderLookup header);

// The body with "model" set to `model` and "metadata" removed, re-encoded with sorted keys.
// A body that is not a JSON object, or whose "model" already is `model`, comes back byte
// for byte.
std::string rewriteModel(const std::string& body, const std::string& model);

}  // namespace cv::gateway
