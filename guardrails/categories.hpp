#pragma once
// The hazard category codes, their names (used in block messages), and the categories of
// the OpenAI moderation endpoint with the codes they count as.
#include <optional>
#include <string_view>

namespace cv::guardrails {

// "Violent Crimes" for "S1" ... "Prompt Injection / Jailbreak" for "PG"; empty when unknown.
std::string_view categoryName(std::string_view code);

// "S10" for "hate", "S4" for "sexual/minors"...; nullopt for the categories ignored.
std::optional<std::string_view> moderationCategoryCode(std::string_view category);

}  // namespace cv::guardrails
