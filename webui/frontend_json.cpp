/*
 * Builds the request bodies for signup and signin and reads the two reply fields the claim depends
 * on, turning malformed replies into empty results instead of errors.
 */
#include "webui/frontend_json.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace cv::webui {

std::string signupBody(const std::string& name, const std::string& email, const std::string& password) {
  // A braced list of pairs that each start with a string becomes a JSON object. The ordered type
  // keeps the keys as written, and the signup test compares the body as text.
  return jsonCompact(OrderedJson{{"name", name}, {"email", email}, {"password", password}});
}

std::string signinBody(const std::string& email, const std::string& password) {
  return jsonCompact(OrderedJson{{"email", email}, {"password", password}});
}

std::string signinRole(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc || !doc->is_object()) return {};
  return jsonString(*doc, "role");
}

std::optional<bool> parseOnboarding(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("onboarding");
  if (it == doc->end()) return false;  // an absent key reads as false
  // A present key must be a real bool: "yes" or null counts as unreadable, not as false.
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace cv::webui
