/*
 * Extracts from a request body what route conditions look at, and swaps the model name in a body.
 * Text sizes from "messages" and "prompt" are added up in one scan and turned into a token
 * estimate, while metadata is flattened to strings. The scan is lenient: parts of an unexpected
 * shape are skipped and raise no error, so an odd body only lowers the estimate.
 */
#include "gateway/route_context.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"

namespace cv::gateway {
namespace {

struct ContentScan {
  size_t textBytes = 0;
  bool hasImage = false;
};

void scanMessages(const Json& messages, ContentScan& scan) {
  if (!messages.is_array()) return;
  for (const auto& msg : messages) {
    if (!msg.is_object()) continue;
    auto content = msg.find("content");
    if (content == msg.end()) continue;
    if (content->is_string()) {
      scan.textBytes += content->get_ref<const std::string&>().size();
      continue;
    }
    if (!content->is_array()) continue;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      // Text counts whatever the part's type says, and a part can add text and set the image flag
      // at once.
      if (auto text = part.find("text"); text != part.end() && text->is_string())
        scan.textBytes += text->get_ref<const std::string&>().size();
      // A substring test in any letter case, so "image_url" and "input_image" both count as
      // images.
      if (auto type = part.find("type"); type != part.end() && type->is_string() &&
                                         toLower(type->get_ref<const std::string&>()).find("image") != std::string::npos)
        scan.hasImage = true;
    }
  }
}

// Only strings are counted: a prompt given as an array of token numbers adds 0.
size_t promptBytes(const Json& prompt) {
  if (prompt.is_string()) return prompt.get_ref<const std::string&>().size();
  size_t n = 0;
  if (prompt.is_array())
    for (const auto& p : prompt)
      if (p.is_string()) n += p.get_ref<const std::string&>().size();
  return n;
}

std::optional<std::map<std::string, std::string>> metadataOf(const Json& body) {
  auto md = body.find("metadata");
  if (md == body.end() || !md->is_object() || md->empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  // Values that are not strings become their compact JSON, so 5 reads as "5" and true as "true",
  // and conditions can compare text.
  for (const auto& [key, value] : md->items())
    out[key] = value.is_string() ? value.get<std::string>() : std::string(trimSpace(jsonCompact(value)));
  return out;
}

}  // namespace

RouteCtx buildRouteCtx(std::string model, std::string endUser, std::string_view body, HeaderLookup header) {
  auto doc = parseJson(body);
  // The pointer is into the local doc, which lives until the call returns; the context built from
  // it holds copies only.
  return buildRouteCtx(std::move(model), std::move(endUser), doc ? &*doc : nullptr, std::move(header));
}

RouteCtx buildRouteCtx(std::string model, std::string endUser, const Json* doc, HeaderLookup header) {
  RouteCtx rc;
  rc.model = std::move(model);
  rc.endUser = std::move(endUser);
  // Calling an empty std::function throws, so a missing lookup is replaced by one that returns "".
  rc.header = header ? std::move(header) : HeaderLookup([](std::string_view) { return std::string(); });
  if (!doc || !doc->is_object()) return rc;
  ContentScan scan;
  if (auto messages = doc->find("messages"); messages != doc->end()) scanMessages(*messages, scan);
  if (auto prompt = doc->find("prompt"); prompt != doc->end()) scan.textBytes += promptBytes(*prompt);
  // The division comes after the summing, so rounding down happens once: 7 bytes give 1 token, 3
  // bytes give 0.
  rc.promptTokens = static_cast<int64_t>(scan.textBytes / 4);
  rc.hasImage = scan.hasImage;
  rc.metadata = metadataOf(*doc);
  return rc;
}

std::string rewriteModel(const std::string& body, const std::string& model) {
  auto doc = parseJson(body);
  if (!doc || !doc->is_object()) return body;
  // This early return also keeps "metadata" in the body; it is removed only when the model
  // changes.
  if (auto current = doc->find("model"); current != doc->end() && current->is_string() && *current == model)
    return body;
  (*doc)["model"] = model;
  doc->erase("metadata");
  return jsonCompact(*doc);
}

}  // namespace cv::gateway
