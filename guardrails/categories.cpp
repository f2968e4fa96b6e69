/*
 * Looks up hazard codes and moderation categories in two constant tables, matching keys exactly,
 * letter case included. The tables hold views of string literals, so a returned view stays valid
 * for the whole run. The two lookups chain: a code found for a moderation category can be passed
 * on to get its display name.
 */
#include "guardrails/categories.hpp"

#include <map>

namespace cv::guardrails {
namespace {

using Table = std::map<std::string_view, std::string_view, std::less<>>;

// Built on first use and only read afterwards (a function-local static is built once, safely
// across threads).
const Table& categoryNames() {
  static const Table names = {
      {"S1", "Violent Crimes"},
      {"S2", "Non-Violent Crimes"},
      {"S3", "Sex Crimes"},
      {"S4", "Child Exploitation"},
      {"S5", "Defamation"},
      {"S6", "Specialized Advice"},
      {"S7", "Privacy"},
      {"S8", "Intellectual Property"},
      {"S9", "Indiscriminate Weapons"},
      {"S10", "Hate"},
      {"S11", "Self-Harm"},
      {"S12", "Sexual Content"},
      {"S13", "Elections"},
      {"PG", "Prompt Injection / Jailbreak"},
  };
  return names;
}

// Several categories share one code: "hate" and "harassment" both count as "S10". Each code used
// here also has an entry in categoryNames(), and a new one needs an entry there too, or its name
// comes back empty.
const Table& moderationCodes() {
  static const Table codes = {
      {"hate", "S10"},
      {"hate/threatening", "S10"},
      {"harassment", "S10"},
      {"harassment/threatening", "S10"},
      {"self-harm", "S11"},
      {"self-harm/intent", "S11"},
      {"self-harm/instructions", "S11"},
      {"sexual", "S12"},
      {"sexual/minors", "S4"},
      {"violence", "S1"},
      {"violence/graphic", "S1"},
      {"illicit/violent", "S1"},
      {"illicit", "S2"},
  };
  return codes;
}

}  // namespace

std::string_view categoryName(std::string_view code) {
  const Table& names = categoryNames();
  auto it = names.find(code);
  return it == names.end() ? std::string_view() : it->second;
}

std::optional<std::string_view> moderationCategoryCode(std::string_view category) {
  const Table& codes = moderationCodes();
  auto it = codes.find(category);
  if (it == codes.end()) return std::nullopt;
  return it->second;
}

}  // namespace cv::guardrails
